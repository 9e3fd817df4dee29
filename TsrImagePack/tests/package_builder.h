// Builds image packages byte by byte for the tests, including damaged and
// hostile ones: every header and record field can be overridden.
#ifndef TSR_TEST_PACKAGE_BUILDER_H
#define TSR_TEST_PACKAGE_BUILDER_H

#include "tsr_crypto.h"
#include <tsr/image_format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

struct TestItem {
    std::string mainType;
    std::string subType;
    std::string data;
    uint64_t cursor = 0;
    uint8_t fileType = 0;
    // When set, replace the computed data_offset / data_size.
    bool fixedOffset = false;
    uint64_t dataOffset = 0;
    bool fixedSize = false;
    uint64_t dataSize = 0;
};

// The defaults produce a valid version-2 package with a stamped checksum over the whole file.
struct TestPackage {
    uint32_t version = 2;
    uint32_t magic = TSR_IMG_MAGIC;
    std::vector<TestItem> items;
    bool fixedCount = false;
    uint32_t itemCount = 0;
    bool fixedImageSize = false;
    uint64_t imageSize = 0;
    bool stampCrc = true;
    bool commonCrc = false; // stamp the common CRC-32 instead of JAMCRC
    uint32_t crc = 0;       // used when stampCrc is false

    // Returns *this so that calls can be chained.
    TestPackage& add(std::string m, std::string s, std::string d, uint8_t fileType = 0)
    {
        TestItem it;
        it.mainType = std::move(m);
        it.subType = std::move(s);
        it.data = std::move(d);
        it.fileType = fileType;
        items.push_back(std::move(it));
        return *this;
    }

    size_t recordSize() const { return version == 1 ? TSR_ITEM_V1_SIZE : TSR_ITEM_V2_SIZE; }
    size_t nameWidth() const { return version == 1 ? TSR_ITEM_V1_NAME : TSR_ITEM_V2_NAME; }

    // Lays out the header, then one record per item, then each item's data in item order. Each
    // record holds the file type in byte 0, the cursor at 8, the offset at 16, the size at 24, and
    // the two names from 32, cut to the name width and NUL padded.
    std::vector<uint8_t> bytes() const
    {
        // Versions other than 1 and 2 get neither records nor item data: the file is the header
        // alone.
        const bool table = version == 1 || version == 2;
        const size_t rec = table ? recordSize() : 0;
        size_t pos = TSR_IMG_HEAD_SIZE + rec * items.size();
        std::vector<uint8_t> out(pos);
        for (size_t i = 0; table && i < items.size(); ++i) {
            const TestItem& it = items[i];
            uint8_t* r = out.data() + TSR_IMG_HEAD_SIZE + i * rec;
            r[0] = it.fileType;
            // For version 2 with items "B" then "F", the first offset is the header size plus two
            // records, and the second is one byte further.
            uint64_t off = it.fixedOffset ? it.dataOffset : pos;
            uint64_t size = it.fixedSize ? it.dataSize : it.data.size();
            memcpy(r + 8, &it.cursor, 8);
            memcpy(r + 16, &off, 8);
            memcpy(r + 24, &size, 8);
            const size_t w = nameWidth();
            memcpy(r + 32, it.mainType.data(), it.mainType.size() < w ? it.mainType.size() : w);
            memcpy(r + 32 + w, it.subType.data(), it.subType.size() < w ? it.subType.size() : w);
            if (!it.fixedOffset) {
                out.insert(out.end(), it.data.begin(), it.data.end());
                pos += it.data.size();
            }
        }
        IMG_HEAD h;
        memset(&h, 0, sizeof h);
        h.version = version;
        h.magic = magic;
        h.image_size = fixedImageSize ? imageSize : out.size();
        h.item_count = fixedCount ? itemCount : static_cast<uint32_t>(items.size());
        memcpy(out.data(), &h, sizeof h);
        // covered is clipped to the output, so a forced image_size larger than the file never
        // makes the checksum read past the buffer.
        uint64_t covered = h.image_size < out.size() ? h.image_size : out.size();
        if (stampCrc) {
            // When nothing lies past the checksum field, a fixed value is stamped instead of
            // computing over an empty range.
            uint32_t c = covered > 4 ? tsr_jamcrc(out.data() + 4, covered - 4) : 0xFFFFFFFFu;
            // Inverting JAMCRC gives the common CRC-32, a value the reader is expected to reject.
            if (commonCrc)
                c = ~c;
            // The checksum overwrites the first 4 bytes after the header copy, which is where the
            // reader's crc field is compared.
            memcpy(out.data(), &c, 4);
        } else {
            memcpy(out.data(), &crc, 4);
        }
        return out;
    }

    void write(const std::string& path) const { writeBytes(path, bytes()); }

    static void writeBytes(const std::string& path, const std::vector<uint8_t>& b)
    {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f)
            abort();
        // Aborting stops the test run rather than letting tests read a missing or partial file.
        if (!b.empty() && fwrite(b.data(), 1, b.size(), f) != b.size())
            abort();
        fclose(f);
    }
};

// A fresh directory under TMPDIR, removed with its files at the end.
struct TempDir {
    std::string path;
    TempDir()
    {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tsrimg-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            abort();
        path = buf.data();
    }
    ~TempDir()
    {
        // The result of the removal is ignored; a leftover directory does not fail the test.
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

#endif
