// The fixture of the importer program's end-to-end tests: a fresh sample database made by
// `sampledb create`, a run directory with the program and the description module, the log and
// pid directories of the process contract; results read back with `sampledb list`.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "impfix.h"
#include "qvunicode.h"
#include "scratch.h"

namespace imptest {

inline std::string Utf8(const std::string& iso) { return UnicodeToUtf8(IsoToUnicode(iso)); }

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void Write(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

class ImportRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.reset(new TScratchDir("ostrana"));
    db_ = *dir_ / "db";
    run_ = *dir_ / "run";
    log_ = *dir_ / "log";
    int st = -1;
    RunCommand(Tool("sampledb") + " create " + db_ + " >/dev/null 2>&1", &st);
    ASSERT_EQ(st, 0);
    mkdir(run_.c_str(), 0777);
    mkdir((run_ + "/wqm").c_str(), 0777);
    mkdir(log_.c_str(), 0777);
    Write(run_ + "/wqm/dbdescx.wqm", ReadAll(db_ + "/wqm/dbdescx.wqm"));
    ASSERT_EQ(link(Tool("ostrana").c_str(), (run_ + "/ostrana").c_str()) == 0 ||
                  symlink(Tool("ostrana").c_str(), (run_ + "/ostrana").c_str()) == 0,
              true);
    Write(run_ + "/ostrana.cfg", DescText("&d DOK\nAtvesz: /MIND\n&d SZEMELY\nAtvesz: /MIND\n"));
  }
  // Runs ostrana in the run directory; the console output and the exit status. The locale is
  // pinned to C (the console then gets ISO-8859-2, as the literals of these files) unless the
  // caller names one ("LANG=C.UTF-8").
  std::string Run(const std::string& args, int* status, const std::string& logDir = std::string(),
                  const std::string& locale = "LANG=C") {
    std::string cmd = "cd " + run_ + " && env -u LC_ALL -u LC_CTYPE " + locale + " VARKONA_LOGPATH=" +
                      (logDir.empty() ? log_ : logDir) + " VARKONA_PIDPATH=" + log_ + " ./ostrana " + args +
                      " </dev/null 2>&1";
    return RunCommand(cmd, status);  // ISO-8859-2, as the literals of this file
  }
  std::string Log() { return ReadAll(log_ + "/ostrana.log"); }
  // The listing (UTF-8) without the identity line, whose age every writer's open changes.
  std::string List() {
    std::string l = RunCommand(Tool("sampledb") + " list " + db_ + " 2>&1");
    size_t a = l.find("identity ");
    if (a != std::string::npos) l.erase(a, l.find('\n', a) - a + 1);
    return l;
  }
  void Input(const std::string& body, const std::string& name = "in.qcs") {
    Write(run_ + "/" + name, Cwi(std::string(Signature()) + body));
  }
  std::unique_ptr<TScratchDir> dir_;
  std::string db_, run_, log_;
};

}  // namespace imptest
