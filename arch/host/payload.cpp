// Host stand-in for the linker-provided payload references.
#include "arch/host/payload_double.h"

namespace zimg {

namespace {
payload_bounds current_payload{};
uint32_t current_code_size;
}  // namespace

payload_bounds payload_location() { return current_payload; }
uint32_t image_code_size() { return current_code_size; }

void set_payload_for_test(const uint8_t* frame, const uint8_t* end, uint32_t code_size) {
    current_payload = {frame, end};
    current_code_size = code_size;
}

}  // namespace zimg
