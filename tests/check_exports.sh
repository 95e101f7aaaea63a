#!/usr/bin/env bash
# The library exports JNI_OnLoad, the natives of the two host classes and those of the Java API's own
# classes (com.norvia.usb), nothing else.
set -euo pipefail
library=$1
unexpected=$(nm -D --defined-only "$library" | awk '{print $3}' |
    grep -v -E '^(JNI_OnLoad|Java_com_norvia_components_PolybeamSlave_protocols_usb_(NorviaUsb|UsbUps)_[A-Za-z]+|Java_com_norvia_usb_[A-Za-z]+_[A-Za-z]+)$' || true)
if [ -n "$unexpected" ]; then
    echo "unexpected exported symbols:"; echo "$unexpected"; exit 1
fi
count=$(nm -D --defined-only "$library" | grep -c ' T Java_com_norvia_components_PolybeamSlave_protocols_usb_')
# 4 discovery natives and 13 device natives
if [ "$count" -ne 17 ]; then
    echo "expected 17 natives, found $count"; exit 1
fi
nm -D --defined-only "$library" | grep -q ' T JNI_OnLoad$' || { echo "JNI_OnLoad is not exported"; exit 1; }
api=$(nm -D --defined-only "$library" | grep -c ' T Java_com_norvia_usb_' || true)
echo "exports: JNI_OnLoad, $count natives of the host classes and $api of the Java API"
