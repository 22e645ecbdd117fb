/*
 * Exercises the dotenv parser, loader and applier from two tables, one of well-formed texts with
 * the settings they must give and one of malformed texts with the exact error they must give. The
 * malformed table runs twice: through parse, where no settings may come back, and through load,
 * where the environment must stay untouched. Tests that touch the environment share a fixture that
 * clears a fixed list of variables first and restores them afterwards. A new variable used by such
 * a test therefore has to join that list, or its value leaks into later tests in the process.
 */
#include "platform/dotenv/dotenv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::dotenv::LoadStatus;
using platform::dotenv::Settings;

// One text and the settings it must give. A row compares the full ordered list, so "A=1\nA=2"
// expects two entries for A, not just the last.
struct ParseCase {
  const char* name;
  std::string file;
  Settings settings;
};

// `key` set to sixteen bytes, then `doublings` lines that each set it to itself twice.
std::string doublingFile(const std::string& key, int doublings, bool quoted = false) {
  // The starting value is 16 bytes, so after n further lines the value is 16 * 2^n bytes long: 32
  // after one, 65536 after twelve.
  std::string file = key + "=xxxxxxxxxxxxxxxx\n";
  // For key A this is $A$A, or "${A}${A}" within double quotes when `quoted`, so both ways of
  // expanding can be held to the same cap.
  const std::string twice = quoted ? "\"${" + key + "}${" + key + "}\"" : "$" + key + "$" + key;
  // Growth relies on a reference seeing the latest earlier value of its own key: each line reads
  // what the line before it set.
  for (int i = 0; i < doublings; ++i) file += key + "=" + twice + "\n";
  return file;
}

// Plain reads never touch the environment, so these keys need no guarding.
const std::vector<ParseCase> kParseCases = {
    // One statement each, in an environment without these variables.
    {"export prefix", "export HTTP_PORT=9000", {{"HTTP_PORT", "9000"}}},
    {"colon separator", "HTTP_PORT: 9000", {{"HTTP_PORT", "9000"}}},
    {"blanks and inline comment", "HTTP_PORT = 9000 # local", {{"HTTP_PORT", "9000"}}},
    {"single quotes", "HTTP_PORT='9000'", {{"HTTP_PORT", "9000"}}},
    {"hash without blank before it is data",
     "HTTP_PORT=9000# local",
     {{"HTTP_PORT", "9000# local"}}},
    {"braced reference in double quotes", "A=1\nB=\"${A}2\"", {{"A", "1"}, {"B", "12"}}},
    {"reference to a name the file never set", "P=$HOME", {{"P", ""}}},
    {"single quotes are literal", "A=1\nD='$A'", {{"A", "1"}, {"D", "$A"}}},
    {"escaped n in double quotes", R"(E="x\ny")", {{"E", "x\ny"}}},
    {"backslash unquoted is ordinary", R"(F=x\ny)", {{"F", R"(x\ny)"}}},
    {"only the last blank-hash starts the comment", "G=a #b #c", {{"G", "a #b"}}},
    {"hash at the start of the value", "H=#tag", {{"H", "#tag"}}},
    {"hash first after the blanks", "H = #tag # note", {{"H", "#tag"}}},

    // Line ends.
    {"CRLF everywhere", "A=1\r\nB=\"x\r\ny\"\r\nC=3\r\n", {{"A", "1"}, {"B", "x\ny"}, {"C", "3"}}},
    {"lone CR ends an unquoted value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
    {"lone CR inside quotes stays", "A=\"x\ry\"", {{"A", "x\ry"}}},
    {"quoted values span lines",
     "K=\"one\ntwo\"\nL='three\nfour'\nM=5",
     {{"K", "one\ntwo"}, {"L", "three\nfour"}, {"M", "5"}}},

    // Backslashes in double quotes: "\n" and "\r" first, then "\x" -> "x".
    {"second pass drops the backslash", R"(A="tab\tq\"uote\\back")", {{"A", R"(tabtq"uote\back)"}}},
    {"escaped backslash before n", R"(A="\\n")", {{"A", R"(\n)"}}},
    {"both passes in one value", R"(A="a\\\nb")", {{"A", "a\\\nb"}}},
    {"escaped r", R"(A="\r")", {{"A", "\r"}}},
    {"escaped quote as the last character is lost", R"(A="abc\"")", {{"A", R"(abc\)"}}},
    {"quote after an escaped backslash does not close", R"(A="x\\"y")", {{"A", R"(x\"y)"}}},
    {"single quotes keep backslashes",
     R"(A='it\'s'
B='\n$A')",
     {{"A", R"(it\'s)"}, {"B", R"(\n$A)"}}},

    // References.
    {"backslash cancels a reference",
     R"(A=1
B=\$A
C="\$A"
D=\\$A)",
     {{"A", "1"}, {"B", "$A"}, {"C", "$A"}, {"D", R"(\$A)"}}},
    {"escaped backslash before a reference in double quotes",
     R"(A=1
B="\\$A")",
     {{"A", "1"}, {"B", "$A"}}},
    {"paren cancels a reference",
     R"(A=1
B=$(A)
C="$(A) ${A}")",
     {{"A", "1"}, {"B", "(A)"}, {"C", "(A) 1"}}},
    {"reference forms", "A=1\nB=$A}x ${A x $a $ ${} $A_B", {{"A", "1"}, {"B", "1x 1 x $a $ ${} "}}},
    {"only earlier statements count", "B=$A\nA=1\nC=${A}", {{"B", ""}, {"A", "1"}, {"C", "1"}}},
    {"the latest earlier value counts", "A=1\nA=2\nB=$A", {{"A", "1"}, {"A", "2"}, {"B", "2"}}},
    {"references chain", "A=x\nB=${A}y\nC=\"$B-z\"", {{"A", "x"}, {"B", "xy"}, {"C", "xy-z"}}},

    // Comments and layout.
    {"comment lines",
     "# heading\nA=1 # trailing\n  # indented\nB=2\n#last",
     {{"A", "1"}, {"B", "2"}}},
    {"comments after values",
     "A=a#b\nB=a\t#b\nC=\"q\" # after quote\nD='x'#y\nE=x #a b#c",
     {{"A", "a#b"}, {"B", "a"}, {"C", "q"}, {"D", "x"}, {"E", "x"}}},
    {"statements after a closing quote",
     R"(A="1" B='2' C=3)",
     {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
    {"white space before statements", "\n\n  \t A=1\n\n", {{"A", "1"}}},
    {"nothing but blanks and comments", " \n\t\n# only\n", {}},
    {"empty file", "", {}},

    // export.
    {"export forms",
     "export A=1\nexport\tB=2\nexportC=3\nexport=4\nexport D : 5",
     {{"A", "1"}, {"B", "2"}, {"exportC", "3"}, {"export", "4"}, {"D", "5"}}},
    {"export then the separator gives the empty key", "export = 1", {{"", "1"}}},

    // Keys and values.
    {"duplicates kept in order", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
    {"dots and inner blanks in keys",
     "a.b=1\nFOO BAR = x\n\tC\t=\t y \t",
     {{"a.b", "1"}, {"FOO BAR", "x"}, {"C", "y"}}},
    {"empty values",
     "A=\nB=   \nC=\"\"\nD=''\nE=",
     {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}, {"E", ""}}},
    {"first separator splits",
     "URL=http://example.com:8080/a?b=c\nX:=1",
     {{"URL", "http://example.com:8080/a?b=c"}, {"X", "=1"}}},
    {"NUL in a value is kept", std::string("A=x\0y", 5), {{"A", std::string("x\0y", 3)}}},

    // Text without a separator at the very end sets nothing.
    {"trailing key", "A=1\nTRAILING", {{"A", "1"}}},
    {"trailing key with blanks", "A=1\nTWO WORDS  ", {{"A", "1"}}},
    {"trailing bare export", "A=1\nexport", {{"A", "1"}}},
    {"trailing export and key", "A=1\nexport  B", {{"A", "1"}}},
};

TEST(DotenvParse, Statements) {
  for (const ParseCase& c : kParseCases) {
    // Names the row in a failure message, since the rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    const auto result = platform::dotenv::parse(c.file);
    // A failed parse ends the whole test here, so later rows are not tried until this one parses.
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.settings, c.settings);
    EXPECT_EQ(result.error, "");
  }
}

TEST(DotenvParse, ExpansionUpToTheCapsIsKept) {
  // Twelve doublings reach 65536 bytes, all of them added by references.
  const auto doubled = platform::dotenv::parse(doublingFile("A", 12));
  // Must be fatal: a failed parse yields no settings, and back() on an empty list is undefined
  // behaviour.
  ASSERT_TRUE(doubled.ok) << doubled.error;
  // The last line adds exactly 65536 bytes, so the cap on one value is inclusive. The file's total
  // is 32 + 64 + ... + 65536 = 131040 bytes, well under the separate cap of 1048576 for the file.
  EXPECT_EQ(doubled.settings.back().second, std::string(65536, 'x'));

  // Only what references add counts: a long value written out is not expanded.
  const std::string literal(200000, 'y');
  // Both values are longer than the 65536 byte cap on references, one unquoted and one quoted, and
  // must still come back whole.
  const auto written = platform::dotenv::parse("A=" + literal + "\nB=\"" + literal + "\"");
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_EQ(written.settings, (Settings{{"A", literal}, {"B", literal}}));
}

// Variables the environment tests own; each starts absent and is put back.
const std::vector<std::string> kGuarded = {"DOTENV_T_A", "DOTENV_T_B", "DOTENV_T_C",
                                           "DOTENV_T_REF"};

// One text that must be refused, with the whole error message, line number included. Rewording a
// message in the parser means changing it here too.
struct MalformedCase {
  const char* name;
  std::string file;
  std::string error;
};

// Each also holds well-formed settings, none of which may reach the environment.
const std::vector<MalformedCase> kMalformedCases = {
    {"two words without separator", "DOTENV_T_A=1\nFOO BAR\nDOTENV_T_B=2",
     R"(line 2: expected "=" or ":" after key "FOO BAR")"},
    {"key alone on the last line", "DOTENV_T_A=1\nLONELY\n",
     R"(line 2: expected "=" or ":" after key "LONELY")"},
    {"comment after a key without separator", "FOO BAR # note\nDOTENV_T_A=1",
     R"(line 1: unexpected character '#' in key "FOO BAR")"},
    {"unclosed double quote", "DOTENV_T_A=1\nDOTENV_T_B=\"never\nDOTENV_T_C=3",
     R"(line 2: the quoted value of key "DOTENV_T_B" is never closed)"},
    {"escaped quote does not close", R"(DOTENV_T_A='it\'s)",
     R"(line 1: the quoted value of key "DOTENV_T_A" is never closed)"},
    {"byte order mark",
     "\xEF\xBB\xBF"
     "DOTENV_T_A=1",
     "line 1: the file begins with a UTF-8 byte order mark"},
    {"export and blanks at the end", "DOTENV_T_A=1\nexport \t", R"(line 2: no key after "export")"},
    {"punctuation in a key", "DOTENV_T_A=1\n\nFOO-BAR=1",
     R"(line 3: unexpected character '-' in key "FOO")"},
    {"quote opening a key", "\"DOTENV_T_A\"=1", R"(line 1: unexpected character '"' in key "")"},
    {"non-ASCII in a key", "DOTENV_T_A=1\nCAF\xC3\x89=1",
     R"(line 2: unexpected byte 0xC3 in key "CAF")"},
    {"text glued to a closing quote", "DOTENV_T_A=\"1\"x\nDOTENV_T_B=2",
     R"(line 1: expected "=" or ":" after key "x")"},
    {"CRLF keeps line numbers", "DOTENV_T_A=1\r\nB C\r\nDOTENV_T_B=2",
     R"(line 2: expected "=" or ":" after key "B C")"},

    // Unbounded expansion: 229 bytes would otherwise ask for 16 GiB.
    {"references double a value on every line", doublingFile("DOTENV_T_A", 30),
     R"(line 14: references add more than 65536 bytes to the value of key "DOTENV_T_A")"},
    {"the same in double quotes", doublingFile("DOTENV_T_A", 30, true),
     R"(line 14: references add more than 65536 bytes to the value of key "DOTENV_T_A")"},
    {"many values each below the cap",
     "DOTENV_T_A=" + std::string(40000, 'x') + "\n" +
         [] {
           std::string copies;
           for (int i = 0; i < 27; ++i) copies += "DOTENV_T_B=$DOTENV_T_A\n";
           return copies;
         }(),
     "line 28: references add more than 1048576 bytes to the values of the file"},
};

TEST(DotenvParse, MalformedFilesYieldNoSettings) {
  for (const MalformedCase& c : kMalformedCases) {
    SCOPED_TRACE(c.name);
    const auto result = platform::dotenv::parse(c.file);
    EXPECT_FALSE(result.ok);
    // Statements before the bad one parsed well, yet they must not be handed back: a caller gets
    // the complete list or nothing.
    EXPECT_TRUE(result.settings.empty());
    EXPECT_EQ(result.error, c.error);
  }
}

// Owns the guarded variables and a scratch folder for files to load.
class DotenvEnv : public ::testing::Test {
 protected:
  // Fills saved_ in the order of kGuarded, which TearDown relies on to pair values with names by
  // index. This is done before the scratch folder is made, so saved_ is complete even if that step
  // fails.
  void SetUp() override {
    for (const std::string& name : kGuarded) {
      const char* value = std::getenv(name.c_str());
      // The value is copied before unsetenv, because the pointer from getenv need not stay valid
      // once the environment changes. An absent variable is kept as nullopt, apart from one set to
      // the empty string.
      saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name.c_str());
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "dotenv-test-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable string, and `pattern` holds the
    // real folder name afterwards. On failure the test body is skipped and dir_ stays empty.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (std::size_t i = 0; i < kGuarded.size(); ++i) {
      if (saved_[i]) {
        setenv(kGuarded[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        // A variable that was absent at first is removed, not set to "", since an empty variable
        // still counts as present to the loader.
        unsetenv(kGuarded[i].c_str());
      }
    }
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when there is no folder to
    // delete.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Writes the same .env path each time, replacing the previous contents, so a loop over cases
  // sees only its own text. The stream is a temporary that is destroyed at the end of its
  // statement, which flushes and closes the file before the path is returned.
  std::string writeFile(const std::string& contents) {
    const std::string path = (dir_ / ".env").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return path;
  }

  // Keeps an absent variable (nullopt) distinct from an empty one (""), a difference the tests on
  // precedence depend on.
  static std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::filesystem::path dir_;

 private:
  // Original values, where saved_[i] belongs to kGuarded[i].
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(DotenvEnv, MalformedFileAppliesNothing) {
  for (const MalformedCase& c : kMalformedCases) {
    SCOPED_TRACE(c.name);
    const auto result = platform::dotenv::load(writeFile(c.file));
    EXPECT_EQ(result.status, LoadStatus::Failed);
    EXPECT_EQ(result.error, c.error);
    // Nothing is cleared between cases, so a variable set by one case would also fail the cases
    // after it; the first failure reported is the one to look at.
    for (const std::string& name : kGuarded) EXPECT_EQ(env(name.c_str()), std::nullopt) << name;
  }
}

TEST_F(DotenvEnv, EnvironmentWinsOverTheFile) {
  setenv("DOTENV_T_A", "from-env", 1);
  setenv("DOTENV_T_B", "", 1);
  const auto result =
      platform::dotenv::load(writeFile("DOTENV_T_A=from-file\n"
                                       "DOTENV_T_B=from-file\n"
                                       "DOTENV_T_C=${DOTENV_T_A}+1\n"));
  ASSERT_EQ(result.status, LoadStatus::Applied) << result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(env("DOTENV_T_A"), "from-env");
  EXPECT_EQ(env("DOTENV_T_B"), "") << "present but empty still counts as present";
  // The file's DOTENV_T_A loses to the environment when applied, but its value still feeds the
  // reference: "from-file" gives "from-file+1", not "from-env+1".
  EXPECT_EQ(env("DOTENV_T_C"), "from-file+1") << "references see the file, not the environment";
}

TEST_F(DotenvEnv, ReferencesNeverReadTheEnvironment) {
  setenv("DOTENV_T_REF", "from-env", 1);
  const auto parsed = platform::dotenv::parse("P=$DOTENV_T_REF\nQ=\"<${DOTENV_T_REF}>\"");
  ASSERT_TRUE(parsed.ok) << parsed.error;
  // The variable is set in the environment but not in the text, so both reference forms expand to
  // nothing, and "<${DOTENV_T_REF}>" leaves "<>".
  EXPECT_EQ(parsed.settings, (Settings{{"P", ""}, {"Q", "<>"}}));
}

TEST_F(DotenvEnv, LastSettingOfAKeyWins) {
  const auto result =
      platform::dotenv::load(writeFile("DOTENV_T_A=first\nDOTENV_T_B=x\nDOTENV_T_A=second\n"));
  ASSERT_EQ(result.status, LoadStatus::Applied) << result.error;
  // Checking for presence before setting each entry in turn would keep "first", since the file's
  // own first entry would then look like part of the environment.
  EXPECT_EQ(env("DOTENV_T_A"), "second");
  EXPECT_EQ(env("DOTENV_T_B"), "x");
}

TEST_F(DotenvEnv, RefusedSettingsAreSkipped) {
  // Calls apply directly with settings that parse can produce: "export = 1" gives an empty key,
  // and a NUL in a value is kept. The explicit length 3 is needed because a string built from the
  // bare literal would stop at the NUL. The good entry comes last to show that the refused ones do
  // not end the loop.
  platform::dotenv::apply(
      {{"", "empty key"}, {"DOTENV_T_A", std::string("x\0y", 3)}, {"DOTENV_T_B", "kept"}});
  // setenv takes a C string, so passing this value on would store just "x".
  EXPECT_EQ(env("DOTENV_T_A"), std::nullopt) << "a value with NUL must not be cut short";
  EXPECT_EQ(env("DOTENV_T_B"), "kept");
}

TEST_F(DotenvEnv, MissingFileIsSilent) {
  const auto result = platform::dotenv::load((dir_ / "absent.env").string());
  // A missing file has its own status, so callers can tell it from one that exists but could not
  // be read or parsed.
  EXPECT_EQ(result.status, LoadStatus::Missing);
  EXPECT_EQ(result.error, "");
}

TEST_F(DotenvEnv, UnreadableFileFailsWithTheSystemReason) {
  const auto result = platform::dotenv::load(dir_.string());  // a folder opens but cannot be read
  EXPECT_EQ(result.status, LoadStatus::Failed);
  // This is the system's text for EISDIR, so the expectation depends on the wording of the C
  // library.
  EXPECT_EQ(result.error, "Is a directory");
}

}  // namespace
