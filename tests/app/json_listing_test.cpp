// The JSON forms of the device list, the build lists and the fingerprint.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonListing.h"

namespace {

// Builds one device with module 0x06, router 0x02, model 15 and version 2.10.4, so the tests vary
// only transport, serial number and error code; the quoted device name checks escaping in every
// entry.
DeviceInfo device(linkType type, uint32_t serial, int32_t error)
{
    DeviceInfo d;
    d.spec.type = type;
    d.spec.serialNumber = serial;
    d.spec.module = 0x06;
    d.spec.router = 0x02;
    d.spec.model = 15;
    d.modelName = "TSAnalog8";
    d.major = 2;
    d.minor = 10;
    d.patch = 4;
    d.build = 99528558;
    d.deviceName = "bench \"A\"";
    d.error = error;
    return d;
}

// Puts the listing's members inside one top-level object and returns the text; the expectations
// show a newline after the closing brace.
std::string document(void (*fill)(JsonWriter&))
{
    JsonWriter w;
    w.beginObject();
    fill(w);
    w.endObject();
    return w.text();
}

TEST(JsonListing, DevicesWithTransportDetailsAndErrors)
{
    const std::string text = document([](JsonWriter& w) {
        DeviceInfo tcp = device(TCPIP, 0x2181F0EE, 0);
        tcp.spec.ipAddress = inet_addr("192.168.1.20");
        // The expected port 22136 is 0x5678, the low half of this value.
        tcp.spec.ipPort = 0x12345678;  // only the low 16 bits are the port
        // Output order follows this vector: USB, TCP/IP, then the failing USB device; only the
        // TCP/IP entry gains ip_address and port fields.
        std::vector<DeviceInfo> devices{device(USB, 0x40F5849A, 0), tcp, device(USB, 0x0000ABCD, 25)};
        // The listing's transport and router head the document; the router is written as eight
        // uppercase hex digits.
        _json_device_list(w, devices, TCPIP, 0xD272031D);
    });
    // Error code 0 is written as null, while 25 becomes an object holding the code, a symbolic
    // name and a description.
    EXPECT_EQ(text, R"({
  "transport": "TCPIP",
  "router": "D272031D",
  "devices": [
    {
      "serial_number": "40F5849A",
      "module_address": 6,
      "router_address": 2,
      "model": 15,
      "model_name": "TSAnalog8",
      "version": "2.10.4",
      "build": 99528558,
      "name": "bench \"A\"",
      "transport": "USB",
      "error": null
    },
    {
      "serial_number": "2181F0EE",
      "module_address": 6,
      "router_address": 2,
      "model": 15,
      "model_name": "TSAnalog8",
      "version": "2.10.4",
      "build": 99528558,
      "name": "bench \"A\"",
      "transport": "TCPIP",
      "ip_address": "192.168.1.20",
      "port": 22136,
      "error": null
    },
    {
      "serial_number": "0000ABCD",
      "module_address": 6,
      "router_address": 2,
      "model": 15,
      "model_name": "TSAnalog8",
      "version": "2.10.4",
      "build": 99528558,
      "name": "bench \"A\"",
      "transport": "USB",
      "error": {
        "code": 25,
        "name": "aErrConnection",
        "description": "Connection error"
      }
    }
  ]
}
)");
}

TEST(JsonListing, EmptyDeviceListAndUnknownTransport)
{
    // With no devices, INVALID and router 0, both transport and router come out null, and the
    // empty array is written as [] on one line.
    EXPECT_EQ(document([](JsonWriter& w) { _json_device_list(w, {}, INVALID, 0); }),
              "{\n  \"transport\": null,\n  \"router\": null,\n  \"devices\": []\n}\n");
}

TEST(JsonListing, BuildsInTableOrder)
{
    const std::string text = document([](JsonWriter& w) {
        BuildList builds{{"100", "2.9.0"}, {"101", "2.12.0"}, {"90", "beta"}, {"12345678901234567", "3.0.0"}};
        // true gives the source "local" and false gives "server"; the serial number is padded to
        // eight hex digits, so 0x1ABCD becomes 0001ABCD.
        _json_builds(w, &builds, 0x1ABCD, true);
    });
    // The expected order is by numeric value, largest first; it is neither input order nor text
    // order. Text order would put "90" first, and the 17-digit build, too large for 32 bits, still
    // leads.
    EXPECT_EQ(text, R"({
  "serial_number": "0001ABCD",
  "source": "local",
  "builds": [
    {
      "build": "12345678901234567",
      "version": "3.0.0"
    },
    {
      "build": "101",
      "version": "2.12.0"
    },
    {
      "build": "100",
      "version": "2.9.0"
    },
    {
      "build": "90",
      "version": "beta"
    }
  ]
}
)");
    EXPECT_EQ(document([](JsonWriter& w) {
                  const BuildList none;
                  // An existing but empty list gives an empty array.
                  _json_builds(w, &none, 2, false);
              }),
              "{\n  \"serial_number\": \"00000002\",\n  \"source\": \"server\",\n  \"builds\": []\n}\n");
    // A list that could not be had is not an empty one.
    EXPECT_EQ(document([](JsonWriter& w) { _json_builds(w, nullptr, 2, false); }),
              "{\n  \"serial_number\": \"00000002\",\n  \"source\": \"server\",\n  \"builds\": null\n}\n");
}

TEST(JsonListing, Fingerprint)
{
    EXPECT_EQ(document([](JsonWriter& w) {
                  // Each word becomes eight uppercase hex digits, zero-padded and in index order,
                  // so 0 and 0x12 read 00000000 and 00000012.
                  Fingerprint fp{{0x0A1B2C3D, 0, 0xFFFFFFFF, 0x12}};
                  _json_fingerprint(w, &fp);
              }),
              "{\n  \"fingerprint\": [\n    \"0A1B2C3D\",\n    \"00000000\",\n    \"FFFFFFFF\",\n    \"00000012\"\n  "
              "]\n}\n");
    // A null fingerprint writes the key with null rather than an empty array.
    EXPECT_EQ(document([](JsonWriter& w) { _json_fingerprint(w, nullptr); }), "{\n  \"fingerprint\": null\n}\n");
}

}  // namespace
