#!/usr/bin/env bash
# Prints the host's own Debian package sources as one-line entries ("deb [signed-by=KEY] URI SUITE
# COMPONENT..."), read from /etc/apt/sources.list, its .list parts and deb822 .sources files, so that
# the guest's package lists come from wherever this machine's apt is set up to fetch packages.
set -euo pipefail
shopt -s nullglob

for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && grep -hE '^[[:space:]]*deb[[:space:]]' "$file" || true
done
for file in /etc/apt/sources.list.d/*.sources; do
    awk '
        function flush(   i, j, n, m, uri, suite, option) {
            if (types ~ /(^| )deb( |$)/ && enabled != "no") {
                option = key != "" ? "[signed-by=" key "] " : ""
                n = split(uris, uri, " ")
                m = split(suites, suite, " ")
                for (i = 1; i <= n; i++)
                    for (j = 1; j <= m; j++)
                        print "deb " option uri[i] " " suite[j] " " components
            }
            types = uris = suites = components = key = enabled = ""
        }
        /^[[:space:]]*$/ { flush(); next }
        /^#/ { next }
        { field = tolower($1); sub(/:$/, "", field); value = $0; sub(/^[^:]*:[[:space:]]*/, "", value) }
        field == "types" { types = value }
        field == "uris" { uris = value }
        field == "suites" { suites = value }
        field == "components" { components = value }
        field == "signed-by" { key = value }
        field == "enabled" { enabled = tolower(value) }
        END { flush() }
    ' "$file"
done
