// Separate processes killed with SIGKILL at random moments while they take
// keys: across all runs no key may be handed out twice without having been
// returned in between, the records must stay loadable, and every restart
// goes on handing out keys.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <openssl/sha.h>

#include "journal.h"
#include "key_fixture.h"
#include "tsr_crypto.h"

namespace {

// "TSRLIC01" file of n 4-byte bodies after a 2-byte common head.
std::string EncryptedFile(uint32_t n) {
    std::string f(128, '\0');
    std::memcpy(&f[4], "TSRLIC01", 8);
    const uint32_t fields[3] = {n, 2, 4};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 4; ++i) f[12 + 4 * k + i] = static_cast<char>(fields[k] >> (8 * i));
    f += "EH";
    char body[8];
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(body, sizeof(body), "%04x", i & 0xFFFF);
        f += body;
    }
    uint32_t crc = tsr_jamcrc(f.data() + 4, f.size() - 4);
    for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(crc >> (8 * i));
    return f;
}

pid_t Spawn(const std::string& exe, const std::string& journal, const char* mode) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        if (std::string(mode) == "run") ::dup2(devnull, 2);
        ::execl(exe.c_str(), exe.c_str(), journal.c_str(), mode, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

std::size_t HandOuts(const std::string& journal) {
    std::size_t n = 0;
    std::istringstream in(keytest::ReadFile(journal));
    std::string line;
    while (std::getline(in, line)) n += !line.empty() && line[0] == 'G';
    return n;
}

// The six key sources the crash child takes keys from.
void CrashSources(const std::string& lic) {
    keytest::WriteFile(keytest::ProgramDir() + "CofferkitCfg.ini", "[MacManager]\nmac = mac.ini\n[UsidManager]\nusid = usid.ini\n[SpecialManager]\nhwid = hwid.ini\n"
        "[FixLengthBinManager]\nfixed = fixed.bin;4,4\n[KeyDirManager]\ndir = keydir\n"
        "[EncryptFixLengthManager]\nenc = enc.bin\n");
    keytest::WriteFile(lic + "mac.ini", "[r1]\nstart = 02:00:00:00:00:00\nend = 02:00:00:00:ff:ff\n");
    keytest::WriteFile(lic + "usid.ini", "[Size]\nSize = 8\n[Group1]\nsn = SN<1>\nparam_1_format = %06d\nparam_1_start = 0\n"
                    "param_1_end = 999999\nparam_1_used = 0\n");
    keytest::WriteFile(lic + "hwid.ini", "ODM = 1\nRSV = 0\nSeqNum = 1\n");
    std::string fixed = "HEAD";
    char text[8];
    for (int i = 0; i < 20000; ++i) {
        std::snprintf(text, sizeof(text), "%04x", i);
        fixed += text;
    }
    keytest::WriteFile(lic + "fixed.bin", fixed);
    keytest::MakeDir(lic + "keydir");
    for (int i = 0; i < 1500; ++i) {
        std::snprintf(text, sizeof(text), "%04d", i);
        keytest::WriteFile(lic + "keydir/k" + text, text);
    }
    keytest::WriteFile(lic + "enc.bin", EncryptedFile(20000));
}

}  // namespace

TEST_F(KeysTest, NoKeyTwiceAcrossSigkills) {
    CrashSources(lic);
    const std::string exe = prog + "crash_child";
    keytest::CopyFile(CRASH_CHILD_PATH, exe, 0755);
    const std::string journal = prog + "journal.txt";
    ::unlink(journal.c_str());

    // Even runs are killed at a random moment from their start, so some
    // kills hit Key_Init itself. Odd runs are killed a random moment after
    // they handed out a key of every manager: each restart must go on
    // handing out keys, however slow the machine is.
    std::mt19937 rng(12345);
    const int kKills = 40;
    int killed = 0;
    for (int run = 0; run < kKills; ++run) {
        const std::size_t before = HandOuts(journal);
        pid_t pid = Spawn(exe, journal, "run");
        if (run % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 80));
        } else {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (HandOuts(journal) < before + 6 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_GE(HandOuts(journal), before + 6) << "run " << run << " handed out no keys after the restart";
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "run " << run << " ended by itself with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        ++killed;
    }

    // Replay the journal: a key handed out while it is out is the failure.
    std::istringstream in(keytest::ReadFile(journal));
    std::map<std::string, bool> out;  // "name key" -> currently handed out
    std::map<std::string, int> handedOut;
    std::string kind, name, key;
    int twice = 0;
    while (in >> kind >> name >> key) {
        std::string id = name + " " + key;
        if (kind == "G") {
            if (out[id]) {
                ++twice;
                ADD_FAILURE() << "handed out twice: " << id;
            }
            out[id] = true;
            ++handedOut[name];
        } else {
            out[id] = false;
        }
    }
    EXPECT_EQ(0, twice);
    for (const char* n : {"mac", "usid", "hwid", "fixed", "dir", "enc"}) EXPECT_GT(handedOut[n], 0) << n;

    // The key journal the provider kept: every key the children saw was
    // journaled as taken before it reached them, no line is torn, and at
    // most one key per killed run (the one in flight) is left unreported.
    cofferkit::JournalScan scan = cofferkit::ScanJournal(keytest::ReadFile(lic + "keys-journal.jsonl"), true);
    EXPECT_EQ(0u, scan.bad);
    std::map<std::string, int> taken;
    for (const cofferkit::JournalEvent& e : scan.events)
        if (e.event == "taken") ++taken[e.key + " " + e.Identity()];
    std::map<std::string, int> seen;
    std::istringstream again(keytest::ReadFile(journal));
    while (again >> kind >> name >> key) {
        if (kind != "G") continue;
        std::string bytes;
        for (std::size_t i = 0; i + 1 < key.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(key.substr(i, 2), nullptr, 16)));
        std::string id = bytes;
        if (name != "mac" && name != "usid") {
            unsigned char md[SHA256_DIGEST_LENGTH];
            ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
            id = "sha256:";
            for (unsigned char c : md) {
                char hex[3];
                std::snprintf(hex, sizeof(hex), "%02x", c);
                id += hex;
            }
        }
        ++seen[name + " " + id];
    }
    int missing = 0;
    for (const auto& s : seen)
        if (taken[s.first] < s.second) ++missing;
    EXPECT_EQ(0, missing) << "keys handed out without a journal line";
    EXPECT_LE(scan.unreported.size(), static_cast<std::size_t>(killed));

    // Whatever moment the kills hit, every record still loads.
    int status = 0;
    ::waitpid(Spawn(exe, journal, "check"), &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "records damaged by a kill";
    std::printf("[ crash    ] survived %d SIGKILLs, %zu keys handed out\n", killed, HandOuts(journal));
}

// A second station process on the same records: whichever manager it builds
// first finds its record or source held and refuses to start.
TEST_F(KeysTest, SecondStationOnTheSameRecordsIsRefused) {
    CrashSources(lic);
    const std::string exe = prog + "crash_child";
    keytest::CopyFile(CRASH_CHILD_PATH, exe, 0755);
    const std::string err = prog + "child.err";
    auto check = [&]() {
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            ::dup2(fd, 1);
            ::execl(exe.c_str(), exe.c_str(), (prog + "unused.txt").c_str(), "check", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const std::vector<const char*> names = {"mac", "usid", "hwid", "fixed", "dir", "enc"};
    ASSERT_EQ(0, Init(names));
    EXPECT_EQ(3, check()) << "Key_Init of the second station must fail";
    EXPECT_NE(std::string::npos, keytest::ReadFile(err).find("Another station holds ")) << keytest::ReadFile(err);
    // Released with the managers.
    Key_UnInit();
    EXPECT_EQ(0, check()) << keytest::ReadFile(err);
}
