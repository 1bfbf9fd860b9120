// The fake firmware's own behaviour, and the protocol GUIDs against their registry text.
#include <gtest/gtest.h>

#include "firmware/guid_text.h"
#include "zimg/protocols/cc_measurement.h"
#include "zimg/protocols/device_path.h"
#include "zimg/protocols/edid.h"
#include "zimg/protocols/graphics_output.h"
#include "zimg/protocols/load_file2.h"
#include "zimg/protocols/memory_attribute.h"
#include "zimg/protocols/pci_io.h"
#include "zimg/protocols/rng.h"
#include "zimg/protocols/simple_file_system.h"
#include "zimg/protocols/smbios.h"
#include "zimg/protocols/tcg2.h"

namespace {

struct GuidCase {
    const char* name;
    EFI_GUID guid;
    const char* text;
};

const GuidCase guid_cases[] = {
    {"loaded image", EFI_LOADED_IMAGE_PROTOCOL::guid, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
    {"rng", EFI_RNG_PROTOCOL::guid, "3152BCA5-EADE-433D-862E-C01CDC291F44"},
    {"rng raw", EFI_RNG_ALGORITHM_RAW, "E43176D7-B6E8-4827-B784-7FFDC4B68561"},
    {"tcg2", EFI_TCG2_PROTOCOL::guid, "607F766C-7455-42BE-930B-E4D76DB2720F"},
    {"tcg2 final events", EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1E2ED096-30E2-4254-BD89-863BBEF82325"},
    {"cc measurement", EFI_CC_MEASUREMENT_PROTOCOL::guid, "96751A3D-72F4-41A6-A794-ED5D0E67AE6B"},
    {"cc final events", EFI_CC_FINAL_EVENTS_TABLE_GUID, "DD4A4648-2DE7-4665-964D-21D9EF5FB446"},
    {"memory attribute", EFI_MEMORY_ATTRIBUTE_PROTOCOL::guid, "F4560CF6-40EC-4B4A-A192-BF1D57D0B189"},
    {"pci io", EFI_PCI_IO_PROTOCOL::guid, "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A"},
    {"simple file system", EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, "964E5B22-6459-11D2-8E39-00A0C969723B"},
    {"file info", EFI_FILE_INFO_ID, "09576E92-6D3F-11D2-8E39-00A0C969723B"},
    {"device path", EFI_DEVICE_PATH_PROTOCOL_GUID, "09576E91-6D3F-11D2-8E39-00A0C969723B"},
    {"device path from text", EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL::guid, "05C99A21-C70F-4AD2-8A5F-35DF3343F51E"},
    {"smbios", EFI_SMBIOS_PROTOCOL::guid, "03583FF6-CB36-4940-947E-B9B39F4AFAF7"},
    {"load file 2", EFI_LOAD_FILE2_PROTOCOL::guid, "4006C0C1-FCB3-403E-996D-4A6C8724E06D"},
    {"gop", EFI_GRAPHICS_OUTPUT_PROTOCOL::guid, "9042A9DE-23DC-4A38-96FB-7ADED080516A"},
    {"console out device", EFI_CONSOLE_OUT_DEVICE_GUID, "D3B36F2C-D551-11D4-9A46-0090273FC14D"},
    {"edid active", EFI_EDID_ACTIVE_PROTOCOL::guid, "BD8C1056-9F36-44EC-92A8-A6337F817986"},
    {"edid discovered", EFI_EDID_DISCOVERED_PROTOCOL::guid, "1C0C34F6-D380-41FA-A049-8AD06C1A66AA"},
};

TEST(ProtocolGuids, MatchTheirRegistryText) {
    for (const GuidCase& c : guid_cases)
        EXPECT_TRUE(fakefw::same_guid(c.guid, fakefw::guid_from_text(c.text))) << c.name;
}

TEST(ProtocolGuids, TextFormIsStoredLittleEndianInTheFirstThreeFields) {
    // The in-memory form of a GUID whose bytes a kernel interface fixes.
    const EFI_GUID g = fakefw::guid_from_text("E03FC20A-85DC-406E-B90E-4AB502371D95");
    const uint8_t expected[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                  0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};
    EXPECT_EQ(0, memcmp(&g, expected, 16));
}

}  // namespace
