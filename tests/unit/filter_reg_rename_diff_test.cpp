// Telling key renames from deletions and creations between two listings of a key's subkeys (the
// Windows registry source's watch of the Run keys), and what one rename gives the component.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/windows/reg_rename_diff.h"

namespace {

std::string Text(const std::vector<RRegRename>& renames) {
  std::string s;
  for (const RRegRename& r : renames) s += r.OldName + ">" + r.NewName + ";";
  return s;
}

TEST(RegRenameDiff, PairsAVanishedAndAnAppearedNameOnlyWhenTheContentIsTheSameAndUnique) {
  const RRegSubkey a{"Updater", "v:Path=1:C:\\u.exe"};
  const RRegSubkey b{"Helper", "v:Path=1:C:\\h.exe"};
  const RRegSubkey empty1{"Empty1", ""}, empty2{"Empty2", ""};
  struct RCase {
    const char* what;
    std::vector<RRegSubkey> before, after;
    std::string renames;
  } cases[] = {
      {"nothing changed", {a, b}, {a, b}, ""},
      {"one key renamed", {a, b}, {{"Updater2", a.Fingerprint}, b}, "Updater>Updater2;"},
      {"a change of letter case is a rename", {a}, {{"UPDATER", a.Fingerprint}}, "Updater>UPDATER;"},
      {"deleted and another created with other content", {a}, {{"Other", "v:x"}}, ""},
      {"only deleted", {a, b}, {b}, ""},
      {"only created", {b}, {a, b}, ""},
      {"two renamed at once, each content its own",
       {a, b},
       {{"B2", b.Fingerprint}, {"A2", a.Fingerprint}},
       "Helper>B2;Updater>A2;"},
      {"two keys of the same content renamed at once: which is which cannot be told",
       {empty1, empty2},
       {{"E3", ""}, {"E4", ""}},
       ""},
      {"one empty key renamed while another stays", {empty1, empty2}, {empty1, {"E3", ""}},
       "Empty2>E3;"},
      {"renamed, and a copy of the same content created beside it",
       {a},
       {{"A2", a.Fingerprint}, {"A3", a.Fingerprint}},
       ""},
      {"renamed onto the name of a key deleted meanwhile",
       {a, b},
       {{"Helper", a.Fingerprint}},
       ""},  // Helper is there before and after: its change of content is not a rename
  };
  for (const RCase& c : cases) {
    EXPECT_EQ(Text(FindRegRenames(c.before, c.after)), c.renames) << c.what;
  }
}

TEST(RegRenameDiff, ARenameIsAnOpenARenameItsSuccessAndAClose) {
  const std::string run = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::vector<RRegOperation> ops = RegRenameOperations(7, run, {"Old", "New"});
  ASSERT_EQ(ops.size(), 4u);
  const TRegOperation kinds[] = {TRegOperation::BeforeOpenKey, TRegOperation::BeforeRenameKey,
                                 TRegOperation::AfterRenameKey, TRegOperation::CloseKey};
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ops[i].Kind, kinds[i]);
    EXPECT_EQ(ops[i].KeyHandle, 7);
    EXPECT_EQ(ops[i].FullName, run + "\\Old");
    EXPECT_EQ(ops[i].OriginatorProcessId, 0u);
    EXPECT_EQ(ops[i].OriginatorProcessName, "");
  }
  EXPECT_EQ(ops[1].NewName, "New");
  EXPECT_EQ(ops[2].NewName, "New");
  EXPECT_EQ(ops[2].Status, 0);
}

}  // namespace
