/*
 * Pins the byte layout and lifecycle of linkSpec. A table compares each member's offset and size
 * with fixed wire positions in a 128-byte record. Byte dumps show integers stored low byte first
 * and show the members that overlap at offsets 24 and 28. The link-type table checks each numeric
 * value and which types count as networked. The lifecycle tests create, copy and destroy specs,
 * relying on Destroy clearing the caller's pointer, so that a second Destroy is refused with
 * aErrParam.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aLinkSpec.h"

namespace {

// Walks the raw bytes of the whole record and reports true only when every byte outside the
// half-open range [from, to) is zero. For example, from 0 and to 4 skips the four bytes of type
// and requires the other 124 bytes to be zero.
bool allZeroExcept(const linkSpec* spec, size_t from, size_t to)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(spec);
    for (size_t i = 0; i < sizeof(linkSpec); ++i) {
        if ((i < from || i >= to) && bytes[i] != 0)
            return false;
    }
    return true;
}

TEST(LinkSpecLayout, FieldsSitAtTheirWireOffsets)
{
    // Each row holds a member's measured offset and size beside the values the wire format
    // expects, so a failing row names its member.
    struct Field {
        const char* name;
        size_t offset;
        size_t expected;
        size_t size;
        size_t expectedSize;
    } fields[] = {
        {"type", offsetof(linkSpec, type), 0, sizeof(linkSpec::type), 4},
        {"serialNumber", offsetof(linkSpec, serialNumber), 4, sizeof(linkSpec::serialNumber), 4},
        {"module", offsetof(linkSpec, module), 8, sizeof(linkSpec::module), 4},
        {"router", offsetof(linkSpec, router), 12, sizeof(linkSpec::router), 4},
        {"routerSerialNumber", offsetof(linkSpec, routerSerialNumber), 16, sizeof(linkSpec::routerSerialNumber), 4},
        {"model", offsetof(linkSpec, model), 20, sizeof(linkSpec::model), 4},
        {"ipAddress", offsetof(linkSpec, ipAddress), 24, sizeof(linkSpec::ipAddress), 4},
        {"usbId", offsetof(linkSpec, usbId), 24, sizeof(linkSpec::usbId), 4},
        {"baudRate", offsetof(linkSpec, baudRate), 24, sizeof(linkSpec::baudRate), 4},
        {"ipPort", offsetof(linkSpec, ipPort), 28, sizeof(linkSpec::ipPort), 4},
        {"portName", offsetof(linkSpec, portName), 28, sizeof(linkSpec::portName), 100},
    };
    // portName starts at 28 and is 100 bytes long, so it ends exactly at 128. ipAddress, usbId and
    // baudRate all sit at 24, so these members overlay one another instead of following in
    // sequence.
    EXPECT_EQ(sizeof(linkSpec), 128u);
    for (const Field& f : fields) {
        EXPECT_EQ(f.offset, f.expected) << f.name;
        EXPECT_EQ(f.size, f.expectedSize) << f.name;
    }
    // Wherever the details region starts, its start plus its size must reach the end of the record
    // exactly.
    EXPECT_EQ(aLINKSPEC_DETAILS_OFFSET + aLINKSPEC_DETAILS_SIZE, sizeof(linkSpec));
}

TEST(LinkSpecLayout, IntegersAreLittleEndianOnTheWire)
{
    linkSpec spec;
    // Zeroing first also clears any padding, so the byte checks below see only what the
    // assignments wrote.
    memset(&spec, 0, sizeof spec);
    spec.type = TCPIP;
    spec.serialNumber = 0x40F5849Au;
    spec.ipPort = 0x2694u;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&spec);
    // 0x40F5849A stored low byte first reads 9A 84 F5 40 at offsets 4 to 7.
    const uint8_t expectedSerial[] = {0x9A, 0x84, 0xF5, 0x40};
    // TCPIP has value 2, so the low byte of type at offset 0 is 2.
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(memcmp(bytes + 4, expectedSerial, 4), 0);
    // An ipPort of 0x2694 puts 0x94 at offset 28 and 0x26 at offset 29.
    EXPECT_EQ(bytes[28], 0x94);
    EXPECT_EQ(bytes[29], 0x26);
}

TEST(LinkSpecLayout, PortNameOverlaysThePort)
{
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    // The 13 bytes of this path, terminator included, fit in portName. The first character lands
    // in the low byte of ipPort because both members start at offset 28.
    strcpy(spec.portName, "/dev/ttyUSB0");
    EXPECT_EQ(spec.ipPort & 0xFFu, static_cast<uint32_t>('/'));
    EXPECT_EQ(reinterpret_cast<const char*>(&spec) + 28, spec.portName);
}

TEST(LinkTypes, ValuesAndNetworkedRange)
{
    // Only values 4 to 7 count as networked. The unnamed values 8 and 255 show that anything past
    // the last enumerator does not.
    const struct {
        linkType type;
        uint32_t value;
        bool networked;
    } cases[] = {
        {INVALID, 0, false},
        {USB, 1, false},
        {TCPIP, 2, false},
        {SERIAL, 3, false},
        {NWEAVE, 4, true},
        {NWEAVE_USB, 5, true},
        {NWEAVE_TCPIP, 6, true},
        {NWEAVE_SERIAL, 7, true},
        {static_cast<linkType>(8), 8, false},
        {static_cast<linkType>(255), 255, false},
    };
    // linkType must fill exactly the four bytes of the type member checked above.
    static_assert(sizeof(linkType) == 4);
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(c.type), c.value);
        EXPECT_EQ(aLinkSpec_IsNetworked(c.type), c.networked) << c.value;
    }
}

TEST(LinkSpecLife, CreateZeroesAllButTheType)
{
    // The unnamed value 255 shows that Create stores whatever type it is given, unchecked.
    const linkType types[] = {INVALID, USB, TCPIP, SERIAL, NWEAVE_SERIAL, static_cast<linkType>(255)};
    for (linkType type : types) {
        linkSpec* spec = aLinkSpec_Create(type);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->type, type);
        // Bytes 0 to 3 hold the type; all 124 bytes after them must be zero.
        EXPECT_TRUE(allZeroExcept(spec, 0, 4)) << static_cast<uint32_t>(type);
        EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
        EXPECT_EQ(spec, nullptr);
    }
}

TEST(LinkSpecLife, CopyTakesAll128BytesAndIsIndependent)
{
    linkSpec source;
    auto* bytes = reinterpret_cast<uint8_t*>(&source);
    // Because 7 is odd, i*7+1 modulo 256 is different at each of the 128 offsets, so a byte copied
    // from the wrong place would show up.
    for (size_t i = 0; i < sizeof source; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    linkSpec* copy = aLinkSpec_Copy(&source);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &source);
    EXPECT_EQ(memcmp(copy, &source, sizeof source), 0);
    // Flipping every bit of the copy's serial must leave the source's serial unchanged, which
    // shows the copy is separate memory.
    copy->serialNumber ^= 0xFFFFFFFFu;
    EXPECT_NE(copy->serialNumber, source.serialNumber);
    EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
    // A null source yields null rather than a record.
    EXPECT_EQ(aLinkSpec_Copy(nullptr), nullptr);
}

TEST(LinkSpecLife, DestroyOfNullIsRefused)
{
    linkSpec* spec = nullptr;
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam);
    EXPECT_EQ(spec, nullptr);
    // A null pointer-to-pointer is refused in the same way as a pointer to null.
    EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);

    spec = aLinkSpec_Create(USB);
    ASSERT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    // The first Destroy set spec to null, so the second sees null and refuses.
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam) << "a second destroy finds null";
}

}  // namespace
