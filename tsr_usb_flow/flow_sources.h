// Where the engine finds its flow containers: the image's flow item (read
// through the image packer) and the optional external files beside the
// engine, and the engine's module run-time directory.
#ifndef TSR_FLOW_SOURCES_H
#define TSR_FLOW_SOURCES_H

#include <tsr/image_packer.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tsrflow {

struct FlowSources {
    // The image's main container (mainLen bytes) followed by the key
    // container (keyLen bytes); sized 2 x mainLen.
    std::vector<uint8_t> main;
    uint32_t mainLen = 0;
    uint32_t keyLen = 0;
    // The external main container (extLen bytes, 0 when absent).
    std::vector<uint8_t> ext;
    uint32_t extLen = 0;
};

// The directory of the engine library, ending with "/". 0, -123 or -128.
int engine_directory(std::string* out);

// "<engine directory>/./usb_flow", also made the library search directory.
// 0, -123 or -128.
int get_module_runtime_path(std::string* out);

// Reads the flow item of the package at path and the external files. On
// failure the outputs stay empty.
int usb_flow_img_load(ImagePacker* packer, const char* path, bool verify, FlowSources* out);

} // namespace tsrflow

#endif
