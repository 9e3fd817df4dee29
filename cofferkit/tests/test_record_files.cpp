// Key record files through the Key_* exports: encrypted fixed-length, HDCP 2,
// length-prefixed and text-line sources.
#include <unistd.h>

#include <cstring>

#include "key_fixture.h"
#include "tsr_crypto.h"

namespace {

// Appends v as four bytes, least significant first, the byte order of every count in these test
// files.
void Put32(std::string* s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// An encrypted fixed-length file with a correct CRC unless crcFlip.
std::string Encrypted(uint32_t n, const std::string& head, const std::vector<std::string>& bodies, uint32_t body,
                      uint32_t crcFlip = 0) {
    // Layout: a 12-byte magic, the key count, head size and body size, zero padding to 128 bytes,
    // the head, then the bodies; a CRC over bytes 4 onward then replaces the first four magic
    // bytes.
    std::string f = "CRC_TSRLIC01";
    Put32(&f, n);
    Put32(&f, static_cast<uint32_t>(head.size()));
    Put32(&f, body);
    f.resize(128, '\0');
    f += head;
    for (const auto& b : bodies) f += b;
    // crcFlip XORs bits into the CRC so a test can build a file whose data is intact but whose CRC
    // is wrong.
    uint32_t crc = tsr_jamcrc(f.data() + 4, f.size() - 4) ^ crcFlip;
    for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
    return f;
}

// A 4-byte count, then each record as a 2-byte little-endian length followed by its bytes; count
// is written as given, so it may disagree with the records.
std::string Ssl(uint32_t count, const std::vector<std::string>& records) {
    std::string f;
    Put32(&f, count);
    for (const auto& r : records) {
        f.push_back(static_cast<char>(r.size() & 0xFF));
        f.push_back(static_cast<char>(r.size() >> 8));
        f += r;
    }
    return f;
}

}  // namespace

TEST_F(KeysTest, EncryptedFileHandsOutHeadPlusBody) {
    Cfg("[EncryptFixLengthManager]\nenc = enc.bin\n[FixLengthBinManager]\nviafix = enc2.bin;7,3\n");
    Lic("enc.bin", Encrypted(3, "HEAD", {"body0000", "body0001", "body0002"}, 8));
    Lic("enc2.bin", Encrypted(2, "", {"AAAAAAAA", "BBBBBBBB"}, 8));
    ASSERT_EQ(0, Init({"enc", "viafix"}));
    int size = 0;
    EXPECT_EQ(0, Key_GetKeySize("enc", nullptr, &size));
    // Each key is the 4-byte head followed by an 8-byte body, 12 bytes in all.
    EXPECT_EQ(12, size);
    EXPECT_EQ(3, Key_GetKeyCount("enc"));
    Got a = Take("enc");
    EXPECT_EQ("HEADbody0000", a.key);
    EXPECT_EQ(0, a.index);
    Got b = Take("enc");
    EXPECT_EQ(1, b.index);
    EXPECT_EQ(0, Report("enc", b, false));
    EXPECT_EQ(0, Report("enc", a, true));
    Got again = Take("enc");
    // The returned index 1 is handed out again before index 2, and the record's current ends at 2.
    EXPECT_EQ("HEADbody0001", again.key);
    EXPECT_EQ(1, again.index);
    EXPECT_EQ(0, Report("enc", again, true));
    EXPECT_EQ("2", Ini(lic + "enc.ini", "general", "current"));
    // The magic decides, not the numbers after ';'; with H = 0 a key is one body.
    EXPECT_EQ("AAAAAAAA", TakeOk("viafix"));
}

TEST_F(KeysTest, EncryptedFileChecks) {
    Cfg("[EncryptFixLengthManager]\nenc = enc.bin\n");
    std::string good = Encrypted(2, "H", {"1111", "2222"}, 4);
    // One bit of the CRC off, and the size wrong too: the CRC is reported.
    std::string badCrc = Encrypted(3, "H", {"1111", "2222"}, 4, 1);
    Lic("enc.bin", badCrc);
    EXPECT_EQ(-4, Init({"enc"}));
    EXPECT_EQ("calc_img_crc file:" + lic + "enc.bin Head CRC error!", Boxes().back());
    Lic("enc.bin", Encrypted(3, "H", {"1111", "2222"}, 4));
    EXPECT_EQ(-4, Init({"enc"}));
    EXPECT_EQ("Cale FileSize not equal file " + lic + "enc.bin size!", Boxes().back());
    Lic("enc.bin", good);
    ASSERT_EQ(0, Init({"enc"}));
    EXPECT_EQ("H1111", TakeOk("enc"));
}

TEST_F(KeysTest, Hdcp2RecordsCarryTheHeader) {
    Cfg("[Hdcp2Manager]\nhdcp2 = hdcp2.bin\n");
    std::string file(40, 'h');
    file += std::string(862, '1') + std::string(862, '2');
    Lic("hdcp2.bin", file);
    ASSERT_EQ(0, Init({"hdcp2"}));
    EXPECT_EQ(2, Key_GetKeyCount("hdcp2"));
    // The buffer of 902 bytes fits one key, the 40-byte header plus an 862-byte body.
    Got a = Take("hdcp2", 902);
    ASSERT_EQ(0, a.rc);
    EXPECT_EQ(std::string(40, 'h') + std::string(862, '1'), a.key);
    EXPECT_EQ(0, Report("hdcp2", a, true));
    EXPECT_EQ("1", Ini(lic + "hdcp2.bin.ini", "general", "current"));
    // One extra byte breaks the required size of 40 + 2 * 862 = 1764 bytes.
    Lic("hdcp2.bin", file + "x");
    EXPECT_EQ(-4, Restart({"hdcp2"}));
    EXPECT_EQ("Key file " + lic + "hdcp2.bin size is not equal HEAD_SIZE+KeyNumber*(KEYSIZE-HEAD_SIZE)!",
              Boxes().back());
}

TEST_F(KeysTest, LengthPrefixedRecords) {
    Cfg("[SpecialManager]\nssl = ssl.bin\n");
    // The count says 5, the file holds 4 records.
    Lic("ssl.bin", Ssl(5, {"a", "bb", "", "dddd"}));
    ASSERT_EQ(0, Init({"ssl"}));
    int size = -1;
    EXPECT_EQ(0, Key_GetKeySize("ssl", nullptr, &size));
    // The key size reported is that of the next record, "a", so it changes from record to record.
    EXPECT_EQ(1, size);
    EXPECT_EQ("a", TakeOk("ssl"));
    Got b = Take("ssl");
    EXPECT_EQ("bb", b.key);
    EXPECT_EQ(1, b.index);
    EXPECT_EQ(0, Report("ssl", b, false));
    EXPECT_EQ(0, Key_GetKeySize("ssl", nullptr, &size));
    EXPECT_EQ(2, size) << "the size of the returned record comes first";

    ASSERT_EQ(0, Restart({"ssl"}));
    EXPECT_EQ("bb", TakeOk("ssl"));
    EXPECT_EQ("", TakeOk("ssl"));
    EXPECT_EQ("dddd", TakeOk("ssl"));
    // The count of 5 minus the 4 records used leaves 1, yet no record exists, so the size query
    // and the take both fail.
    EXPECT_EQ(1, Key_GetKeyCount("ssl"));
    EXPECT_EQ(-1, Key_GetKeySize("ssl", nullptr, &size));
    EXPECT_EQ(-1, Take("ssl").rc) << "the fifth record is not there";
    EXPECT_EQ("4", Ini(lic + "ssl.bin.ini", "general", "current"));

    // A record that says more records were used than the file holds.
    keytest::WriteFile(lic + "ssl.bin.ini", "[general]\ncurrent = 6\n");
    Lic("ssl.bin", Ssl(9, {"a", "bb"}));
    EXPECT_EQ(-4, Restart({"ssl"}));
    EXPECT_EQ("Read " + lic + "ssl.bin 2byte key length failed!", Boxes().back());
}

TEST_F(KeysTest, SslAndUsidonlyShareOneManager) {
    Cfg("[SpecialManager]\nssl = first.bin\nusidonly = second.bin\n");
    Lic("first.bin", Ssl(2, {"f1", "f2"}));
    Lic("second.bin", Ssl(3, {"s1", "s2", "s3"}));
    ASSERT_EQ(0, Init({"ssl", "usidonly"}));
    // The second Init replaced the source of the first.
    EXPECT_EQ("s1", TakeOk("ssl"));
    EXPECT_EQ("s2", TakeOk("usidonly"));
    EXPECT_EQ(1, Key_GetKeyCount("ssl"));
    EXPECT_EQ(1, Key_GetKeyCount("usidonly"));
}

TEST_F(KeysTest, AcsLinesAndReturnsSurviveRestart) {
    Cfg("[SpecialManager]\nacs = acs.txt\n");
    Lic("acs.txt", "0123456789ABCDEF\r\nFEDCBA9876543210\r\n0000111122223333\r\n");
    ASSERT_EQ(0, Init({"acs"}));
    EXPECT_EQ(3, Key_GetKeyCount("acs"));
    int size = 0;
    EXPECT_EQ(0, Key_GetKeySize("acs", nullptr, &size));
    EXPECT_EQ(16, size);
    Got a = Take("acs");
    EXPECT_EQ("0123456789ABCDEF", a.key);
    Got b = Take("acs");
    EXPECT_EQ(1, b.index);
    EXPECT_EQ(0, Report("acs", b, false));
    EXPECT_EQ(0, Report("acs", a, true));
    EXPECT_EQ("3", Ini(lic + "acs.txt.ini", "ACS", "total"));
    EXPECT_EQ("2", Ini(lic + "acs.txt.ini", "ACS", "current"));

    ASSERT_EQ(0, Restart({"acs"}));
    // One returned key plus one untouched line.
    EXPECT_EQ(2, Key_GetKeyCount("acs"));
    Got c = Take("acs");
    EXPECT_EQ("FEDCBA9876543210", c.key);
    EXPECT_EQ(1, c.index);
    EXPECT_EQ(0, Report("acs", c, true));
    EXPECT_EQ("0000111122223333", TakeOk("acs"));
    EXPECT_EQ(-1, Take("acs").rc);
}

TEST_F(KeysTest, AcsReturnedKeyCheckedAgainstChangedSource) {
    Cfg("[SpecialManager]\nacs = acs.txt\n");
    Lic("acs.txt", "0123456789ABCDEF\r\nFEDCBA9876543210\r\n");
    ASSERT_EQ(0, Init({"acs"}));
    Got a = Take("acs");
    EXPECT_EQ(0, Report("acs", a, false));
    Key_UnInit();
    // The line at the returned position is no longer that key: it is
    // dropped, never handed out in its place.
    Lic("acs.txt", "XXXXXXXXXXXXXXXX\r\nFEDCBA9876543210\r\n");
    ASSERT_EQ(0, Init({"acs"}));
    EXPECT_EQ("FEDCBA9876543210", TakeOk("acs"));
    EXPECT_EQ(-1, Take("acs").rc);
}

TEST_F(KeysTest, NfandLinesOfEqualLength) {
    Cfg("[SpecialManager]\nnetflix_mgkid = nf.txt\n");
    Lic("nf.txt", "key-one-aaaa\nkey-two-bbbb\nkey-3-cccccc\n");
    ASSERT_EQ(0, Init({"netflix_mgkid"}));
    EXPECT_EQ(3, Key_GetKeyCount("netflix_mgkid"));
    Got a = Take("netflix_mgkid");
    EXPECT_EQ("key-one-aaaa", a.key);
    EXPECT_EQ(0, Report("netflix_mgkid", a, false));
    // The stored size is one more than the 12-character key, and the fragment lists the returned
    // index 0.
    EXPECT_EQ("13", Ini(lic + "nf.txt.ini", "Size", "size"));
    EXPECT_EQ("0", Ini(lic + "nf.txt.ini", "fragment", "fragment"));
    ASSERT_EQ(0, Restart({"netflix_mgkid"}));
    EXPECT_EQ("key-one-aaaa", TakeOk("netflix_mgkid"));
    EXPECT_EQ("key-two-bbbb", TakeOk("netflix_mgkid"));
}

TEST_F(KeysTest, SourceTruncatedUnderRunningManagerFailsCleanly) {
    Cfg("[FixLengthBinManager]\nk = keys.bin;0,4\n[EncryptFixLengthManager]\nenc = enc.bin\n");
    Lic("keys.bin", "aaaabbbbcccc");
    Lic("enc.bin", Encrypted(2, "", {"1111", "2222"}, 4));
    ASSERT_EQ(0, Init({"k", "enc"}));
    EXPECT_EQ("aaaa", TakeOk("k"));
    EXPECT_EQ("1111", TakeOk("enc"));
    // keys.bin keeps only 6 of its 12 bytes, so the second 4-byte key at bytes 4 to 8 is cut
    // short.
    ASSERT_EQ(0, ::truncate((lic + "keys.bin").c_str(), 6));
    // 130 bytes leaves the 128-byte header and half of the first 4-byte body, so the second body
    // at bytes 132 to 136 is gone.
    ASSERT_EQ(0, ::truncate((lic + "enc.bin").c_str(), 130));
    EXPECT_EQ(-1, Take("k").rc);
    EXPECT_EQ(-1, Take("enc").rc);
    // Three keys minus the one taken; the failed read took nothing from the count or from the
    // record's current value.
    EXPECT_EQ(2, Key_GetKeyCount("k")) << "no key consumed by a failed read";
    EXPECT_EQ("1", Ini(lic + "keys.ini", "general", "current"));
}

// Returned ACS keys are saved as "<line>:<key>" pairs separated by blanks: a
// key holding a blank would come back as two entries, the second naming
// another line without its key, which was then handed out again.
TEST_F(KeysTest, AcsKeyHoldingABlankIsNotHandedOut) {
    Cfg("[SpecialManager]\nacs = acs.txt\n");
    Lic("acs.txt", "0123456789ABCDEF\nXXXXXXX 0YYYYYYY\nFEDCBA9876543210\n");
    ASSERT_EQ(0, Init({"acs"}));
    EXPECT_EQ("0123456789ABCDEF", TakeOk("acs"));
    EXPECT_EQ(-1, Take("acs").rc);
    EXPECT_EQ(2, Key_GetKeyCount("acs")) << "the refused line is not consumed";
    EXPECT_EQ("1", Ini(lic + "acs.txt.ini", "ACS", "current"));

    // An entry without its key (as such a split left one) names no key.
    Key_UnInit();
    // The fragment splits into the entries "0" and "0:", an entry with no key after its line
    // number.
    keytest::WriteFile(lic + "acs.txt.ini", "[ACS]\ntotal = 3\ncurrent = 1\n[fragment]\nfragment = 0 0: \n");
    ASSERT_EQ(0, Init({"acs"}));
    EXPECT_EQ(2, Key_GetKeyCount("acs"));
    EXPECT_EQ(-1, Take("acs").rc) << "line 0 was burned and is not handed out again";
}
