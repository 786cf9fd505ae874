// Faults of the store that the bot's tests provoke on a real server: a bot's server session ended
// from outside, as an administrator or a restarting server ends it; and the process's standard
// error read back, where the bot says what it could not write. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "store/pg_connection.h"

namespace varnel::testing {

// Ends the server session of `victim` from the connection `other`, and waits until it has gone,
// so that the victim's next statement meets the closed connection.
inline void EndServerSession(TPgConnection& victim, TPgConnection& other) {
  const std::string pid(victim.Exec("select pg_backend_pid()").Value(0, 0));
  const TPgResult ended =
      other.Exec("select pg_terminate_backend(cast($1 as integer), 10000)", {pid});
  ASSERT_EQ(std::string(ended.Value(0, 0)), "t");
}

// Standard error captured at the descriptor while the object lives, whoever writes to it.
class StderrCapture {
 public:
  StderrCapture() {
    char pattern[] = "/tmp/varnel-stderr-XXXXXX";
    const int file = mkstemp(pattern);
    path_ = pattern;
    std::cerr.flush();
    fflush(stderr);
    saved_ = dup(2);
    dup2(file, 2);
    close(file);
  }
  ~StderrCapture() {
    Restore();
    unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What was written so far.
  std::string Text() const {
    std::cerr.flush();
    fflush(stderr);
    std::ifstream in(path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The lines of Text() that hold `part`.
  int LinesWith(const std::string& part) const {
    std::istringstream lines(Text());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(part) != std::string::npos) ++count;
    }
    return count;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::cerr.flush();
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

  std::string path_;
  int saved_ = -1;
};

}  // namespace varnel::testing
