// tessaline-info: lists the modules of one transport, or connects to one module
// by serial number and prints what its system entity reports.
//
//   tessaline-info [-t USB|TCP] [-i ADDRESS]            list modules
//   tessaline-info [-t USB|TCP] [-i ADDRESS] -d SERIAL  describe one module
#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aError.h"
#include "aVersion.h"

using namespace Korvanta::Tessaline;

namespace {

// Asked for (--help): standard output and success; after a bad argument:
// standard error and failure.
int usage(const char* program, bool asked)
{
    FILE* out = asked ? stdout : stderr;
    fprintf(out, "usage: %s [-t USB|TCP] [-i INTERFACE_ADDRESS] [-d SERIAL]\n", program);
    if (asked)
        fprintf(out, "Lists the Tessaline modules of one transport (USB by default), or with -d\n"
                     "connects to one module and prints what its system entity reports.\n"
                     "  -t USB|TCP    transport to search\n"
                     "  -i ADDRESS    IPv4 address of the interface for the TCP/IP search\n"
                     "  -d SERIAL     module serial number (hexadecimal)\n"
                     "  -h, --help    this text\n");
    return asked ? 0 : 1;
}

bool collectSpec(const linkSpec* spec, bool* accepted, void* list)
{
    static_cast<std::vector<linkSpec>*>(list)->push_back(*spec);
    *accepted = true;
    return true;
}

// A direct link of this process, not shared with others on the network.
void configureDirect(Module& module, uint32_t networkInterface)
{
    nWeaveConfig config;
    config.enabled = false;
    config.fallback = false;
    config.networkInterface = networkInterface;
    module.setConfig(config);
}

// Modules found through the driver's device nodes carry no model number in
// their specifier; ask the module itself. Connecting happens after the
// enumeration, never inside its callback.
aErr askModel(const linkSpec& spec, uint32_t networkInterface, uint8_t* model)
{
    Module module(2);
    configureDirect(module, networkInterface);
    aErr err = module.connectFromSpec(spec);
    if (err != aErrNone)
        return err;
    SystemClass system;
    system.init(&module, 0);
    err = system.getModel(model);
    module.disconnect();
    return err;
}

void printSpec(const linkSpec& spec, uint32_t networkInterface)
{
    char address[INET_ADDRSTRLEN] = "";
    if (spec.type == TCPIP) {
        in_addr a{};
        a.s_addr = spec.ipAddress;
        inet_ntop(AF_INET, &a, address, sizeof(address));
    }
    std::string model = std::to_string(spec.model);
    std::string modelName = aDefs_GetModelName(static_cast<int>(spec.model));
    if (spec.model == 0) {
        uint8_t reported = 0;
        const aErr err = askModel(spec, networkInterface, &reported);
        model = err == aErrNone ? std::to_string(reported) : "?";
        modelName = err == aErrNone ? aDefs_GetModelName(reported) : std::string("(") + aError_GetErrorText(err) + ")";
    }
    printf("%08X  model %-3s %-10s module 0x%02X  %s%s%s\n", spec.serialNumber, model.c_str(), modelName.c_str(),
           spec.module, spec.type == TCPIP ? address : "USB", spec.type == TCPIP ? ":" : "",
           spec.type == TCPIP ? std::to_string(spec.ipPort).c_str() : "");
}

// Millionths as a decimal with three places: 12345678 gives "12.345".
std::string fromMicro(int64_t micro)
{
    char text[32];
    const char* sign = micro < 0 ? "-" : "";
    const uint64_t magnitude = micro < 0 ? static_cast<uint64_t>(-micro) : static_cast<uint64_t>(micro);
    snprintf(text, sizeof text, "%s%llu.%03llu", sign, static_cast<unsigned long long>(magnitude / 1000000),
             static_cast<unsigned long long>(magnitude % 1000000 / 1000));
    return text;
}

// Prints one value, or the reason it could not be read.
template <typename T> void show(const char* label, aErr result, T value, const char* format)
{
    printf("  %-22s ", label);
    if (result == aErrNone)
        printf(format, value);
    else
        printf("(%s)", aError_GetErrorText(result));
    printf("\n");
}

int describe(linkType type, uint32_t serialNumber, uint32_t networkInterface)
{
    Module module(2);
    configureDirect(module, networkInterface);
    const aErr connected = module.connect(type, serialNumber);
    if (connected != aErrNone) {
        fprintf(stderr, "cannot connect to %08X: %s\n", serialNumber, aError_GetErrorDescription(connected));
        return 1;
    }
    SystemClass system;
    system.init(&module, 0);
    uint32_t u32 = 0;
    uint8_t u8 = 0;
    int32_t i32 = 0;
    printf("Module %08X at address 0x%02X\n", serialNumber, module.getModuleAddress());
    aErr r = system.getSerialNumber(&u32);
    show("serial number", r, u32, "%08X");
    r = system.getModel(&u8);
    show("model", r, (std::to_string(u8) + " " + aDefs_GetModelName(u8)).c_str(), "%s");
    r = system.getVersion(&u32);
    char version[32] = "";
    if (r == aErrNone)
        aVersion_ParseString(u32, version, sizeof(version));
    show("firmware version", r, version, "%s");
    r = module.getBuild(&u32);
    show("build", r, u32, "%u");
    r = system.getHardwareVersion(&u32);
    show("hardware version", r, u32, "0x%08X");
    uint8_t name[256] = {0};
    size_t length = 0;
    r = system.getName(name, sizeof(name) - 1, &length);
    name[length < sizeof(name) ? length : sizeof(name) - 1] = 0;
    show("name", r, reinterpret_cast<const char*>(name), "%s");
    // The module reports minutes, microvolts and millionths of a degree.
    r = system.getUptime(&u32);
    show("uptime", r, u32, "%u min");
    r = system.getInputVoltage(&u32);
    show("input voltage", r, (fromMicro(u32) + " V").c_str(), "%s");
    r = system.getTemperature(&i32);
    show("temperature", r, (fromMicro(i32) + " \u00B0C").c_str(), "%s");
    r = system.getBootSlot(&u8);
    show("boot slot", r, static_cast<unsigned>(u8), "%u");
    r = system.getProtocolFeatures(&u32);
    show("protocol features", r, u32, "0x%08X");
    module.disconnect();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    linkType type = USB;
    uint32_t serialNumber = 0;
    uint32_t networkInterface = aDiscovery_AnyInterface();
    static const struct option longOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    int option;
    while ((option = getopt_long(argc, argv, "t:d:i:h", longOptions, nullptr)) != -1) {
        switch (option) {
        case 't':
            if (strcasecmp(optarg, "USB") == 0)
                type = USB;
            else if (strcasecmp(optarg, "TCP") == 0 || strcasecmp(optarg, "TCPIP") == 0)
                type = TCPIP;
            else
                return usage(argv[0], false);
            break;
        case 'd': {
            char* end = nullptr;
            const unsigned long value = strtoul(optarg, &end, 16);
            if (!*optarg || *end || value == 0 || value > 0xFFFFFFFFul)
                return usage(argv[0], false);
            serialNumber = static_cast<uint32_t>(value);
            break;
        }
        case 'i': {
            in_addr a{};
            if (inet_pton(AF_INET, optarg, &a) != 1)
                return usage(argv[0], false);
            networkInterface = a.s_addr;
            break;
        }
        case 'h': return usage(argv[0], true);
        default: return usage(argv[0], false);
        }
    }
    if (optind != argc)
        return usage(argv[0], false);
    if (serialNumber)
        return describe(type, serialNumber, networkInterface);
    std::vector<linkSpec> specs;
    const uint8_t count = aDiscovery_EnumerateModules(type, collectSpec, &specs, networkInterface);
    for (const linkSpec& spec : specs)
        printSpec(spec, networkInterface);
    printf("%u module%s\n", count, count == 1 ? "" : "s");
    return 0;
}
