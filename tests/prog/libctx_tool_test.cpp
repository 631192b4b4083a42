// The libctx tool on a sample database made by "sampledb create": the library contexts of the
// main library, the conversion commands on a database that is not shared, and its exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_oracle.h"
#include "scratch.h"

namespace {

std::string Tool(const std::string& name) { return std::string(VK_BINARY_DIR) + "/" + name; }

class LibraryContextTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TScratchDir("libctx");
    int status = -1;
    RunCommand(Tool("sampledb") + " create " + db() + " >/dev/null", &status);
    ASSERT_EQ(0, status);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string db() { return *dir_ / "db"; }
  static std::string Run(const std::string& args, int* status) {
    return RunCommand(Tool("libctx") + " " + args + " 2>&1", status);
  }
  static TScratchDir* dir_;
};
TScratchDir* LibraryContextTool::dir_ = nullptr;

TEST_F(LibraryContextTool, LoadListsTheMainLibrary) {
  int status = -1;
  // The maker writes the library (ah1) with its global data (an2); no supervisor, no branches.
  EXPECT_EQ("ctx 0 ah1 id=TDB kind=plain globdata=an2 supervisor=- params=0 branches=\n",
            Run("load " + db(), &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("ctx 0 ah1 id=TDB kind=plain globdata=an2 supervisor=- params=0 branches=\n",
            Run("load " + db() + " ah1", &status));
  EXPECT_EQ(0, status);
}

TEST_F(LibraryContextTool, ALibraryThatCannotBeReadFails) {
  int status = -1;
  std::string out = Run("load " + db() + " ah99", &status);
  EXPECT_EQ(1, status);
  EXPECT_EQ(0u, out.find("Lib.olvasas hiba:ah99:")) << out;
}

TEST_F(LibraryContextTool, NothingIsConvertedInADatabaseThatIsNotShared) {
  int status = -1;
  std::string view = Run("view " + db() + " ah1 ah1", &status);
  EXPECT_EQ(3, status);
  EXPECT_EQ(0u, view.find("record ah1 KONYVTAR KONYVTAR\n")) << view;
  EXPECT_NE(std::string::npos, view.find("  AZON = TDB\n")) << view;
  Run("pack " + db() + " ad3 ah1", &status);
  EXPECT_EQ(3, status);
  for (const char* ref : {"ah1", "an2", "ad3"}) {
    EXPECT_EQ("same\n", Run(std::string("roundtrip ") + db() + " " + ref + " ah1", &status)) << ref;
    EXPECT_EQ(0, status);
  }
  // The password of the user record stays masked.
  EXPECT_NE(std::string::npos, Run("pack " + db() + " ad3 ah1", &status).find("JELSZO = <****>"));
}

TEST_F(LibraryContextTool, UsageErrorsExit2) {
  for (const std::string& args : std::vector<std::string>{"", "load", "view " + db() + " ah1", "pack " + db() + " x ah1",
                                  "frob " + db()}) {
    int status = -1;
    Run(args, &status);
    EXPECT_EQ(2, status) << args;
  }
}

}  // namespace
