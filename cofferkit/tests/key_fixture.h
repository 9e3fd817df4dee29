// Fixture for tests of the Key_* exports over real files in the private
// program directory (see progdir.h): writes CofferkitCfg.ini and key sources,
// captures error boxes and debug lines.
#ifndef COFFERKIT_TESTS_KEY_FIXTURE_H
#define COFFERKIT_TESTS_KEY_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "durable.h"
#include "progdir.h"
#include "tsr/key_provider.h"
#include "tsr/platform.h"

class KeysTest : public ::testing::Test {
protected:
    std::string prog, lic, custom;

    // The directories are removed before being recreated, so files left by an earlier test never
    // reach the next one.
    void SetUp() override {
        prog = keytest::ProgramDir();
        lic = prog + "license/";
        custom = prog + "license_custom/";
        keytest::RemoveTree(lic);
        keytest::RemoveTree(custom);
        ::unlink((prog + "CofferkitCfg.ini").c_str());
        keytest::MakeDir(lic);
        keytest::MakeDir(custom);
        tsr_set_error_box_handler(&OnBox, this);
        tsr_debug_set_sink(&OnLine, this);
    }

    // Key_UnInit runs before the handlers are cleared, so boxes and lines raised while shutting
    // down are still captured by this fixture.
    void TearDown() override {
        Key_UnInit();
        tsr_set_error_box_handler(nullptr, nullptr);
        tsr_debug_set_sink(nullptr, nullptr);
    }

    void Cfg(const std::string& text) { keytest::WriteFile(prog + "CofferkitCfg.ini", text); }
    void Lic(const std::string& name, const std::string& content) { keytest::WriteFile(lic + name, content); }

    // names.data() points into the by-value vector, which lives until Key_Init returns.
    int Init(std::vector<const char*> names) {
        KeyInitParam p{nullptr, nullptr, static_cast<int32_t>(names.size()), names.data()};
        return Key_Init(&p);
    }
    // Ends the run and starts a new one, as a restart of the station does.
    int Restart(std::vector<const char*> names) {
        Key_UnInit();
        return Init(names);
    }

    struct Got {
        int rc = 0;
        KeyRecord* h = nullptr;
        std::string key;
        int index = 0;
    };
    // The buffer holds at least one byte, so data() is usable even when bufSize is zero or
    // negative, while bufSize itself is passed unchanged. This lets a test ask for a key with a
    // buffer that is too small. On success, the copy in buf must match the bytes the handle points
    // to.
    Got Take(const char* name, int bufSize = 1024) {
        Got g;
        std::vector<char> buf(static_cast<std::size_t>(bufSize > 0 ? bufSize : 1), 0);
        g.rc = Key_GetKeyValue(name, &g.h, buf.data(), bufSize);
        if (g.rc == 0 && g.h) {
            g.key.assign(static_cast<const char*>(g.h->data), static_cast<std::size_t>(g.h->length));
            g.index = g.h->index;
            EXPECT_EQ(0, std::memcmp(buf.data(), g.h->data, static_cast<std::size_t>(g.h->length)));
        }
        return g;
    }
    int Report(const char* name, Got& g, bool ok) { return Key_UpdateState(name, &g.h, ok); }
    // Takes a key and reports it at once.
    std::string TakeOk(const char* name) {
        Got g = Take(name);
        EXPECT_EQ(0, g.rc) << name;
        EXPECT_EQ(0, Report(name, g, true));
        return g.key;
    }

    std::string Ini(const std::string& file, const std::string& section, const std::string& key) {
        cofferkit::IniDoc doc;
        doc.Load(file);
        return doc.Get(section, key, "<none>");
    }

    std::vector<std::string> Boxes() {
        std::lock_guard<std::mutex> g(mu_);
        return boxes_;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    bool HasLine(const std::string& text) {
        auto l = Lines();
        return std::find(l.begin(), l.end(), text) != l.end();
    }

private:
    // Every box must carry the caption "Error". A box with any other caption fails the running
    // test but is still recorded.
    static void OnBox(const char* caption, const char* text, void* ctx) {
        auto* self = static_cast<KeysTest*>(ctx);
        std::lock_guard<std::mutex> g(self->mu_);
        EXPECT_STREQ("Error", caption);
        self->boxes_.emplace_back(text);
    }
    // Trailing CR and LF characters are stripped, so HasLine can compare against bare text. For
    // example, "done\r\n" is stored as "done".
    static void OnLine(const char* line, void* ctx) {
        auto* self = static_cast<KeysTest*>(ctx);
        std::lock_guard<std::mutex> g(self->mu_);
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        self->lines_.push_back(l);
    }

    std::mutex mu_;
    std::vector<std::string> boxes_, lines_;
};

#endif
