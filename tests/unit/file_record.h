// The file detail record as the tests read it: its members in order, the keys every record has,
// and a fixture with a file monitor on a fresh store.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "monitors/file/UFile.h"
#include "unit/store_fixture.h"

namespace oskel::test {

using Members = std::vector<std::pair<std::string, std::string>>;

// The 21 keys a file record holds. After "user" the order is not sorted (uid, gid, image_path and
// so on), so comparing this list with RecordKeys' ordered output also checks key order.
inline const std::vector<std::string> kFileRecordKeys = {"company",
                                                         "content",
                                                         "creation_time",
                                                         "fqdn",
                                                         "group",
                                                         "hostname",
                                                         "md5_hash",
                                                         "mime_type",
                                                         "mode",
                                                         "owner",
                                                         "sha1_hash",
                                                         "sha256_hash",
                                                         "signature_valid",
                                                         "signer",
                                                         "user",
                                                         "uid",
                                                         "gid",
                                                         "image_path",
                                                         "link_target",
                                                         "ppid",
                                                         "previous_creation_time"};

// The record's members in order; fails the test when the text is not an object of strings.
inline Members ParseRecord(const std::string& record) {
  Members out;
  rapidjson::Document doc;
  // Invalid UTF-8 counts as a parse error here, not just bad JSON syntax.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(record.c_str());
  // On failure the test is marked failed but carries on with an empty member list.
  if (doc.HasParseError() || !doc.IsObject()) {
    ADD_FAILURE() << "not a JSON object: " << record;
    return out;
  }
  // Members come out in document order; a repeated key appears twice.
  for (auto& m : doc.GetObject()) {
    if (!m.value.IsString()) ADD_FAILURE() << m.name.GetString() << " is not a string";
    // A non-string value fails the test but still adds its key with an empty value, so the key
    // list stays complete.
    out.emplace_back(m.name.GetString(), m.value.IsString() ? m.value.GetString() : "");
  }
  return out;
}

// The first member with the key wins. A missing key gives "<absent>", which cannot be confused
// with a member whose value is empty.
inline std::string Value(const Members& members, const std::string& key) {
  for (const auto& [k, v] : members) {
    if (k == key) return v;
  }
  return "<absent>";
}

// Keys in record order, with duplicates kept.
inline std::vector<std::string> RecordKeys(const Members& members) {
  std::vector<std::string> keys;
  for (const auto& kv : members) keys.push_back(kv.first);
  return keys;
}

// Unlike FileMonitorTest, this fixture does not switch the kit backend and does not call
// selfDefenceAllDisk; the monitor is released before the store fixture tears down.
class FileRecordTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    monitor_ = std::make_unique<TCBFile>(*store_, clock_);
  }
  void TearDown() override {
    monitor_.reset();
    StoreTest::TearDown();
  }
  std::unique_ptr<TCBFile> monitor_;
};

}  // namespace oskel::test
