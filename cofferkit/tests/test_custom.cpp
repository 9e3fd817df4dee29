// The customer keys provider: its managers served through Key_*, the
// device-value operations, and its own exports.
#include <cstring>
#include <thread>

#include "key_fixture.h"
#include "tsr/cofferkit_custom.h"

// Init fails when a name under [Customization] is not one the provider knows, and no message box
// is shown for it. GetKeyManager, by contrast, shows exactly one box for a name that is missing
// from [Customization] altogether.
TEST_F(KeysTest, CustomerNameOutsideItsTableFailsInitWithoutBox) {
    Cfg("[Customization]\nsomething = x\n");
    EXPECT_EQ(-1, Init({"something"}));
    EXPECT_TRUE(Boxes().empty());
    // Asked directly for a name that is not in [Customization] at all.
    EXPECT_EQ(nullptr, GetKeyManager("mac"));
    ASSERT_EQ(1u, Boxes().size());
    EXPECT_EQ("Not find key mac in [Customization]", Boxes()[0]);
}

// w.bin exists only in the directory named by [CustomlicensePath] Path, so the take succeeds only
// if that path is used. The spec ";0,2" reads 2-byte records from offset 0, which turns "ABCD"
// into "AB".
TEST_F(KeysTest, CustomerLicensePath) {
    const std::string other = prog + "custom_keys";
    keytest::RemoveTree(other);
    keytest::MakeDir(other);
    keytest::WriteFile(other + "/w.bin", "ABCD");
    Cfg("[CustomlicensePath]\nPath = " + other + "\n[Customization]\nwidevinekeybox = w.bin;0,2\n");
    ASSERT_EQ(0, Init({"widevinekeybox"}));
    EXPECT_EQ("AB", TakeOk("widevinekeybox"));
    keytest::RemoveTree(other);
}

// The box handed out is the file whose name starts with the serial ID and an underscore, so SN0002
// picks SN0002_box.bin. Before handing out anything, the manager asks the station for a device
// value of type 0, named "usid", 4 bytes long.
TEST_F(KeysTest, AttestationBoxChosenBySerialId) {
    Cfg("[Customization]\nKEY_PROVISION_ATTEST_DEV_ID_BOX = boxes\n");
    keytest::MakeDir(custom + "boxes");
    keytest::WriteFile(custom + "boxes/SN0001_box.bin", "box-one!");
    keytest::WriteFile(custom + "boxes/SN0002_box.bin", "box-two!");
    const char* name = "KEY_PROVISION_ATTEST_DEV_ID_BOX";
    ASSERT_EQ(0, Init({name}));

    bool need = false;
    int type = -1, len = 0;
    char value[96] = {};
    EXPECT_EQ(0, Key_need_device_info(name, &need));
    EXPECT_TRUE(need);
    EXPECT_EQ(0, Key_get_device_depend_value(name, &type, value, &len));
    EXPECT_EQ(0, type);
    EXPECT_STREQ("usid", value);
    EXPECT_EQ(4, len);

    // No serial ID yet, then one that matches nothing.
    EXPECT_EQ(-1, Take(name).rc);
    // No file starts with "SN9999_", so the take fails and leaves the handle null.
    EXPECT_EQ(0, Key_SetKeyInfo(name, nullptr, "SN9999", nullptr));
    std::vector<char> buf(64);
    KeyRecord* h = nullptr;
    EXPECT_EQ(-1, Key_GetKeyValue(name, &h, buf.data(), 64));
    EXPECT_EQ(nullptr, h);

    EXPECT_EQ(0, Key_SetKeyInfo(name, nullptr, "SN0002", nullptr));
    // The boxes.ini KeyDir entry turns to "1" when the box is handed out, before any report. A
    // failed report below returns the box but keeps that entry.
    Got g = Take(name);
    ASSERT_EQ(0, g.rc);
    EXPECT_EQ("box-two!", g.key);
    EXPECT_EQ(1, g.index);
    EXPECT_EQ("1", Ini(custom + "boxes.ini", "KeyDir", "SN0002_box.bin"));
    EXPECT_EQ(0, Report(name, g, false));
    // The failed box comes back for the same device; a used one never does.
    EXPECT_EQ("box-two!", TakeOk(name));
    EXPECT_EQ(-1, Take(name).rc);

    // Each device thread keeps its own serial ID.
    std::string other;
    // The join happens before the checks, so the write to other is seen here. This thread's SN0002
    // box is already used, which is why the last take still fails.
    std::thread t([&] {
        Key_SetKeyInfo(name, nullptr, "SN0001", nullptr);
        other = TakeOk(name);
    });
    t.join();
    EXPECT_EQ("box-one!", other);
    EXPECT_EQ(-1, Take(name).rc) << "this thread's serial ID is still SN0002";
}

// Calls the manager directly, with no Key_Init. The first argument of SetDeviceValue is a buffer
// that receives the value name "usid". The last argument, "AA", becomes the serial ID, and it
// matches the file AA_x.
TEST_F(KeysTest, AttestationTenthOperationSetsSerialId) {
    Cfg("[Customization]\nKEY_PROVISION_ATTEST_DEV_ID_BOX = boxes\n");
    keytest::MakeDir(custom + "boxes");
    keytest::WriteFile(custom + "boxes/AA_x", "12");
    ASSERT_EQ(0, InitKeyCustom());
    CKeyManager* m = GetKeyManager("KEY_PROVISION_ATTEST_DEV_ID_BOX");
    ASSERT_NE(nullptr, m);
    char valueName[16] = {};
    EXPECT_EQ(0, m->SetDeviceValue(reinterpret_cast<intptr_t>(valueName), 0, 0, reinterpret_cast<intptr_t>("AA")));
    EXPECT_STREQ("usid", valueName);
    char buf[8];
    // The caller's 8-byte buffer that GetKeyValue copies the key into.
    KeyRecord req{0, buf, sizeof(buf)};
    KeyRecord* h = nullptr;
    ASSERT_EQ(0, m->GetKeyValue(&h, &req));
    EXPECT_EQ(0, std::memcmp(buf, "12", 2));
    // The box is marked used. UnInit then releases the manager, which no Key_Init owns.
    EXPECT_EQ(0, m->UpdateState(&h, true));
    m->UnInit();
}

// mac.ini only counts an allowance: Total 2, Used 0. The address itself comes from the caller in
// buf and is kept in the handle. The count goes 2, then 1 after a take, then back to 2 after a
// failed burn. Two successful burns bring it to 0, after which a third take fails.
TEST_F(KeysTest, DeviceMacAccountsCallerSuppliedAddresses) {
    Cfg("[Customization]\nmac = unused\n");
    keytest::WriteFile(custom + "mac.ini", "[mac]\nTotal = 2\nUsed = 0\n");
    ASSERT_EQ(0, Init({"mac"}));
    bool need = false;
    int type = -1, len = 0;
    char value[96] = {};
    EXPECT_EQ(0, Key_need_device_info("mac", &need));
    EXPECT_TRUE(need);
    EXPECT_EQ(0, Key_get_device_depend_value("mac", &type, value, &len));
    EXPECT_EQ(1, type);
    EXPECT_STREQ("usid", value);
    EXPECT_EQ(2, Key_GetKeyCount("mac"));

    // buf is input here: it holds this device's own address, not room for a key.
    char buf[32] = "aa:bb:cc:dd:ee:01";
    KeyRecord* h = nullptr;
    ASSERT_EQ(0, Key_GetKeyValue("mac", &h, buf, sizeof(buf)));
    EXPECT_EQ(std::string("aa:bb:cc:dd:ee:01"), std::string(static_cast<char*>(h->data), h->length));
    EXPECT_EQ(1, Key_GetKeyCount("mac"));
    EXPECT_EQ("1", Ini(custom + "mac.ini", "mac", "used"));
    EXPECT_EQ(0, Key_UpdateState("mac", &h, false));
    // A failed burn gives back its place in the allowance; the next device
    // keeps its own address.
    EXPECT_EQ(2, Key_GetKeyCount("mac"));
    std::strcpy(buf, "aa:bb:cc:dd:ee:02");
    ASSERT_EQ(0, Key_GetKeyValue("mac", &h, buf, sizeof(buf)));
    EXPECT_EQ(0, std::memcmp(buf, "aa:bb:cc:dd:ee:02", 17));
    EXPECT_EQ(0, Key_UpdateState("mac", &h, true));
    ASSERT_EQ(0, Key_GetKeyValue("mac", &h, buf, sizeof(buf)));
    EXPECT_EQ(0, Key_UpdateState("mac", &h, true));
    EXPECT_EQ(-1, Key_GetKeyValue("mac", &h, buf, sizeof(buf)));
    EXPECT_EQ(0, Key_GetKeyCount("mac"));
}

// The subdirectory is skipped, so the count is 3. Files go out in name order, so a.id comes first
// even though it was written second. A failed report puts a.id on the fragment list "a.id;" and
// brings the count back to 3.
TEST_F(KeysTest, UsidDirectoryHandsOutFilesReturnsFirst) {
    Cfg("[Customization]\nusid = ids\n");
    keytest::MakeDir(custom + "ids");
    keytest::MakeDir(custom + "ids/subdir");
    keytest::WriteFile(custom + "ids/b.id", "BBBB");
    keytest::WriteFile(custom + "ids/a.id", "AAAA");
    keytest::WriteFile(custom + "ids/c.id", "CCCC");
    ASSERT_EQ(0, Init({"usid"}));
    EXPECT_EQ(3, Key_GetKeyCount("usid"));
    Got a = Take("usid");
    EXPECT_EQ("AAAA", a.key);
    EXPECT_EQ(0, Report("usid", a, false));
    EXPECT_EQ("a.id;", Ini(custom + "ids.ini", "fragment", "fragment"));
    EXPECT_EQ(3, Key_GetKeyCount("usid"));

    // After the restart, the fragment list is served before the next unused file: AAAA, then BBBB.
    // c.id stays "0".
    ASSERT_EQ(0, Restart({"usid"}));
    EXPECT_EQ("AAAA", TakeOk("usid"));
    EXPECT_EQ("BBBB", TakeOk("usid"));
    EXPECT_EQ("4", Ini(custom + "ids.ini", "Size", "Size"));
    EXPECT_EQ("1", Ini(custom + "ids.ini", "KeyDir", "b.id"));
    EXPECT_EQ("0", Ini(custom + "ids.ini", "KeyDir", "c.id"));
}

// Files are checked in name order against the size of the first one. a.id sets 4 bytes, so the
// 5-byte b.id is rejected, and no ids.ini is written.
TEST_F(KeysTest, UsidDirectoryRejectsOddSizedFile) {
    Cfg("[Customization]\nusid = ids\n");
    keytest::MakeDir(custom + "ids");
    keytest::WriteFile(custom + "ids/a.id", "AAAA");
    keytest::WriteFile(custom + "ids/b.id", "BBBBB");
    EXPECT_EQ(-1, Init({"usid"}));
    ASSERT_EQ(1u, Boxes().size());
    EXPECT_EQ("Key file: " + custom + "ids/b.id is not 4 size!", Boxes()[0]);
    EXPECT_FALSE(keytest::Exists(custom + "ids.ini")) << "no record for a rejected directory";
}

// Names that differ only in case cannot both go into the record. Init fails naming the later one
// in byte order: sn01 after SN01, and sn01_box after SN01_box.
TEST_F(KeysTest, CustomerKeyDirectoriesRefuseNamesDifferingInCase) {
    Cfg("[Customization]\nusid = ids\nKEY_PROVISION_ATTEST_DEV_ID_BOX = boxes\n");
    keytest::MakeDir(custom + "ids");
    keytest::WriteFile(custom + "ids/SN01", "0001");
    keytest::WriteFile(custom + "ids/sn01", "0002");
    keytest::MakeDir(custom + "boxes");
    keytest::WriteFile(custom + "boxes/SN01_box", "box1");
    keytest::WriteFile(custom + "boxes/sn01_box", "box2");
    EXPECT_EQ(-1, Init({"usid"}));
    EXPECT_EQ("Key file name " + custom + "ids/sn01 can not be recorded!", Boxes().back());
    EXPECT_EQ(-1, Restart({"KEY_PROVISION_ATTEST_DEV_ID_BOX"}));
    EXPECT_EQ("Key file name " + custom + "boxes/sn01_box can not be recorded!", Boxes().back());
    EXPECT_FALSE(keytest::Exists(custom + "ids.ini"));
}
