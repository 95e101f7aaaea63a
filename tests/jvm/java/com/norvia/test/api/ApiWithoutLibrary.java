package com.norvia.test.api;

import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;

/** A child JVM's program whose library path holds no libNorviaUsb.so: opens twice, prints the reasons. */
public final class ApiWithoutLibrary {
    private ApiWithoutLibrary() {
    }

    public static void main(String[] args) {
        for (String attempt : new String[] {"first", "second"}) {
            try (Ups ups = Ups.openFirst()) {
                System.out.println(attempt + " open: opened " + ups.device());
            } catch (UpsException failure) {
                System.out.println(attempt + " open: " + failure.reason() + " " + failure.getCause().getClass().getName());
                System.out.println("message: " + failure.getMessage());
            }
        }
    }
}
