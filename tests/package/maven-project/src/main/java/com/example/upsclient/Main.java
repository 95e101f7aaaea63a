package com.example.upsclient;

/** Sends the hex bytes given on the command line to the first UPS and prints the answer row. */
public final class Main {
    private Main() {
    }

    public static void main(String[] args) {
        byte[] message = new byte[args.length];
        for (int i = 0; i < args.length; ++i)
            message[i] = (byte) Integer.parseInt(args[i], 16);
        try (UpsClient client = UpsClient.openFirst()) {
            if (client == null) {
                System.out.println("ups-client: no UPS");
                System.exit(1);
            }
            System.out.println("ups-client: UPS " + client.serial);
            byte[] row = client.exchange(message);
            if (row == null) {
                System.out.println("ups-client: no answer");
                System.exit(1);
            }
            StringBuilder text = new StringBuilder("ups-client: row");
            for (byte b : row)
                text.append(String.format(" %02x", b & 0xFF));
            System.out.println(text);
        }
    }
}
