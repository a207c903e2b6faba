// The enrichment pass with the file detail record and the writer probe on real files: a file is
// described once its writer has closed it, with the digests of its final content; a file held
// open past the wait is described as it stands; a file deleted first keeps the missing-file values.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/json_merge.h"
#include "json/json_text.h"
#include "linux/file_writer_child.h"
#include "tools/file_version_cache.h"
#include "unit/file_record.h"

namespace {

using oskel::test::TFileWriterChild;
using namespace std::chrono_literals;

struct RDigests {
  std::string md5, sha1, sha256;
};

// Each byte becomes two digits, high nibble first, so `out` has 2n characters; the byte 0x3F gives
// "3F" with `upper` and "3f" without.
std::string Hex(const unsigned char* b, unsigned int n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// The digests in the record's forms: MD5 and SHA-1 upper case, SHA-256 lower case.
RDigests DigestsOf(const std::string& bytes) {
  RDigests d;
  // EVP_MAX_MD_SIZE fits any of the three digests; `len` is rewritten by each EVP_Digest call (16,
  // 20, then 32 bytes), so each Hex call takes only the digest just made.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  d.md5 = Hex(md, len, true);
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr);
  d.sha1 = Hex(md, len, true);
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  d.sha256 = Hex(md, len, false);
  return d;
}

class EnrichWritersTest : public oskel::test::FileRecordTest {
 protected:
  void SetUp() override {
    // Enrichment in the store is routed to the monitor's GetFullData, and the process-wide content
    // cache is emptied so each test reads its files afresh.
    FileRecordTest::SetUp();
    store_->SetDetailBuilder([this](const std::string& path) { return monitor_->GetFullData(path); });
    oskel::FileContentCache().Clear();
  }
  // A pending row of `action` ("Create", "Write") on `path`, as the file monitor stores it.
  int64_t SaveEvent(const std::string& action, const std::string& path) {
    const std::string fields = oskel::json::StringObject({{"file_path", path}, {"pid", "1"}});
    EXPECT_TRUE(Save(action + " File",
                     oskel::json::AlertEnvelope("2024-03-05 12:00:00", "File", action, fields),
                     "no"));
    // The row just saved is taken as the newest one, the highest rowid.
    return raw_->Int("SELECT max(rowid) FROM Logs");
  }
  std::string StateOf(int64_t rowid) {
    // full_data holds the row's state: "no" while it waits for enrichment, "yes" once described.
    return raw_->Text("SELECT full_data FROM Logs WHERE rowid=" + std::to_string(rowid));
  }
  RDigests StoredDigests(int64_t rowid) {
    const std::string data = raw_->Text("SELECT data FROM Logs WHERE rowid=" + std::to_string(rowid));
    // A row with no "fields" member gives empty text, so each key below reads as "<absent>" and
    // fails the comparison instead of ending the test.
    const std::string fields = oskel::json::MemberText(data, "fields").value_or("");
    auto get = [&](const char* key) {
      return oskel::json::MemberString(fields, key).value_or("<absent>");
    };
    return {get("md5_hash"), get("sha1_hash"), get("sha256_hash")};
  }
  void ExpectDigests(int64_t rowid, const RDigests& want) {
    // A failed ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(StateOf(rowid), "yes");
    const RDigests got = StoredDigests(rowid);
    EXPECT_EQ(got.md5, want.md5);
    EXPECT_EQ(got.sha1, want.sha1);
    EXPECT_EQ(got.sha256, want.sha256);
  }
  long long LinesWith(const std::string& part) {
    long long n = 0;
    // Each line adds one when it contains `part`, zero otherwise.
    for (const std::string& line : LogLines()) n += line.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(EnrichWritersTest, AFileWrittenOverThreeSecondsGetsTheDigestsOfItsFinalContent) {
  // Ten pieces of 1 MiB with 300 ms between steps: the writer needs about three seconds for the 10
  // MiB.
  constexpr size_t kPiece = 1 << 20;
  constexpr int kPieces = 10;
  std::string content(kPiece * kPieces, '\0');
  // A fixed seed keeps the content, and so its digests, the same on every run; each byte is the
  // low byte of one draw.
  std::mt19937_64 rng(22);
  for (char& c : content) c = static_cast<char>(rng());
  const std::string path = dir_.File("download.bin");

  TFileWriterChild::RPlan plan;
  plan.data = content.data();
  plan.piece = kPiece;
  plan.pieces = kPieces;
  plan.pause_ms = 300;
  TFileWriterChild writer(path, plan);
  ASSERT_TRUE(writer.ok());
  // The writer has opened the file but written nothing yet.
  const int64_t create = SaveEvent("Create", path);  // the file exists, empty
  int written = 0;
  for (; written < kPieces / 2; ++written) ASSERT_TRUE(writer.Step());
  const int64_t write = SaveEvent("Write", path);
  ClearLog();
  // After five of the ten pieces, both rows stay pending and a single line reports the two waiting
  // rows.
  ASSERT_TRUE(store_->GetFullData());
  EXPECT_EQ(StateOf(create), "no") << "described while its writer was half-way";
  EXPECT_EQ(StateOf(write), "no") << "described while its writer was half-way";
  EXPECT_EQ(LinesWith("enrichment pass: 2 rows wait for their file, still open for writing"), 1);
  for (; written < kPieces; ++written) ASSERT_TRUE(writer.Step());
  // Every piece is written but the file is still open, so both rows still wait.
  ASSERT_TRUE(store_->GetFullData());
  EXPECT_EQ(StateOf(create), "no") << "every piece is written, but the file is still open";
  EXPECT_EQ(StateOf(write), "no");
  ASSERT_TRUE(writer.Close());

  ClearLog();
  // Once the writer has closed the file, both rows get the digests of the whole 10 MiB.
  ASSERT_TRUE(store_->GetFullData());
  const RDigests final_digests = DigestsOf(content);
  ExpectDigests(create, final_digests);
  ExpectDigests(write, final_digests);
  EXPECT_EQ(LinesWith("rows wait for their file"), 0) << "nothing waits any more";
}

TEST_F(EnrichWritersTest, AFileHeldOpenPastTheWaitIsDescribedAsItStands) {
  store_->SetWriterWait(400ms);
  const std::string path = dir_.File("app.log");
  const std::string first = "first line\n";
  const TFileWriterChild::RPlan plan = TFileWriterChild::OnePiece(first);
  TFileWriterChild writer(path, plan);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer.Step());
  const int64_t row = SaveEvent("Write", path);

  ClearLog();
  ASSERT_TRUE(store_->GetFullData());
  // The wait began during that pass, so it is over this long after the pass ended.
  const auto first_pass_done = std::chrono::steady_clock::now();
  EXPECT_EQ(StateOf(row), "no");
  // 450 ms leaves 50 ms past the 400 ms wait, counted from a moment inside the first pass.
  std::this_thread::sleep_until(first_pass_done + 450ms);
  ASSERT_TRUE(store_->GetFullData());
  ExpectDigests(row, DigestsOf(first));
  EXPECT_EQ(LinesWith("0 rows wait for their file, still open for writing, to be closed; 1 rows "
                      "described as their file stood after 400 ms open for writing"),
            1);
  ASSERT_TRUE(writer.Close());

  // A zero wait describes every file at once, as the sensor did before it waited for writers.
  store_->SetWriterWait(0ms);
  TFileWriterChild again(path, plan);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.Step());
  const int64_t at_once = SaveEvent("Write", path);
  // With no wait, the file still open is described in the first pass.
  ASSERT_TRUE(store_->GetFullData());
  EXPECT_EQ(StateOf(at_once), "yes");
  ASSERT_TRUE(again.Close());
}

TEST_F(EnrichWritersTest, AFileDeletedBeforeItIsDescribedKeepsTheMissingFileValues) {
  // The values a row keeps when its file is gone: "No hash" for MD5, empty SHA-1 and SHA-256.
  const RDigests missing{"No hash", "", ""};
  for (bool writer_holds_it : {false, true}) {
    SCOPED_TRACE(writer_holds_it ? "deleted while its writer still holds it open"
                                 : "deleted after its writer closed it");
    const std::string path = dir_.File(writer_holds_it ? "held.tmp" : "closed.tmp");
    const std::string bytes = "temporary";
    TFileWriterChild writer(path, TFileWriterChild::OnePiece(bytes));
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer.Step());
    const int64_t create = SaveEvent("Create", path);
    const int64_t write = SaveEvent("Write", path);
    if (!writer_holds_it) ASSERT_TRUE(writer.Close());
    // The file is removed before any pass, so enrichment finds nothing to read in both cases.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_TRUE(store_->GetFullData());
    ExpectDigests(create, missing);
    ExpectDigests(write, missing);
    // The held writer closes only after the pass, so its file was deleted while still open.
    if (writer_holds_it) ASSERT_TRUE(writer.Close());
  }
}

}  // namespace
