/**
 * Command-line tools over the reference host: {@link com.norvia.tools.Probe} lists the UPS devices, runs one
 * exchange, and says through {@link com.norvia.usb.Diagnosis} (in the library's jar) why no UPS was found
 * or opened.
 */
package com.norvia.tools;
