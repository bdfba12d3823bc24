#pragma once
// User and system clock ticks from a /proc stat file (a process's or one thread's).
#include <fstream>
#include <sstream>
#include <string>

inline unsigned long long stat_ticks(const std::string& stat_file) {
  std::string stat;
  std::getline(std::ifstream(stat_file), stat);
  // Fields after the parenthesised name: state is the 3rd field, utime the 14th, stime the 15th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}
