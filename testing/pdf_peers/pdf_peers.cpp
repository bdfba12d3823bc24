/*
 * Builds a folder of PDF files by running ghostscript once and qpdf once per variant, and asks
 * qpdf about such files. Everything external goes through peer_run, which hands a command line to
 * the shell and collects its output. The constructor has to write doc.ps, then gs.pdf, then the
 * variants, because each step reads the one before.
 */
#include "testing/pdf_peers/pdf_peers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace folaria::testing {
namespace fs = std::filesystem;

std::string peer_read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened reads as an empty string.
  s << f.rdbuf();
  return s.str();
}

void peer_write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

std::string peer_run(const std::string& command) {
  std::string out;
  // The pipe carries standard output only, so callers that want error text add 2>&1. The exit
  // status is not returned, and a shell that cannot be started gives an empty string.
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

namespace {
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }
}  // namespace

PeerFixtures::PeerFixtures(const std::string& title, const std::string& postscript) {
  static int serial = 0;
  // The process id separates test programs running at the same time, and the serial separates
  // fixtures within one program.
  dir_ = fs::temp_directory_path() /
         ("pdf_peers_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
  fs::create_directories(dir_);
  peer_write_file(dir_ / "doc.ps",
                  "%!PS\n[ /Title (" + title + ") /DOCINFO pdfmark\n" + postscript);
  peer_run("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + quoted(dir_ / "gs.pdf") +
           " " + quoted(dir_ / "doc.ps") + " 2>&1");
  files_.push_back({"gs.pdf", false});
  // The lone -- closes qpdf's encryption options, so the file names after it are read as input and
  // output. The RC4 rows need --allow-weak-crypto for qpdf to write them.
  const struct {
    const char* name;
    const char* args;
    bool encrypted;
  } made[] = {
      {"plain.pdf", "", false},
      {"objstm.pdf", "--object-streams=generate", false},
      {"qdf.pdf", "--qdf", false},
      {"rc4_40.pdf", "--allow-weak-crypto --encrypt u o 40 --", true},
      {"rc4_128.pdf", "--allow-weak-crypto --encrypt u o 128 --use-aes=n --", true},
      {"aes128.pdf", "--encrypt u o 128 --use-aes=y --", true},
      {"aes128_objstm.pdf", "--object-streams=generate --encrypt u o 128 --use-aes=y --", true},
      {"r5.pdf", "--encrypt u o 256 --force-R5 --", true},
      {"r6.pdf", "--encrypt u o 256 --", true},
      {"r6_objstm.pdf", "--object-streams=generate --encrypt u o 256 --", true},
  };
  for (const auto& m : made) {
    peer_run(std::string("qpdf ") + m.args + " " + quoted(dir_ / "gs.pdf") + " " +
             quoted(dir_ / m.name) + " 2>&1");
    files_.push_back({m.name, m.encrypted});
  }
}

PeerFixtures::~PeerFixtures() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

std::vector<std::pair<uint32_t, uint16_t>> qpdf_listed_objects(const fs::path& f,
                                                               const std::string& password) {
  std::istringstream in(peer_run("qpdf --password='" + password + "' --show-xref " + quoted(f)));
  std::vector<std::pair<uint32_t, uint16_t>> out;
  std::string line;
  while (std::getline(in, line)) {
    const size_t slash = line.find('/'), colon = line.find(':');
    // Keeps only lines with a slash ahead of the first colon. A line starting "12/0:" has them at
    // 2 and 4, which gives object 12, generation 0.
    if (slash == std::string::npos || colon == std::string::npos || slash > colon) continue;
    out.push_back({static_cast<uint32_t>(std::stoul(line.substr(0, slash))),
                   static_cast<uint16_t>(std::stoul(line.substr(slash + 1, colon - slash - 1)))});
  }
  // Pairs order by number, then generation, so results compare equal whatever order qpdf lists
  // them in.
  std::sort(out.begin(), out.end());
  return out;
}

std::string qpdf_filtered_stream(const fs::path& f, const std::string& password, uint32_t number,
                                 uint16_t generation) {
  return peer_run("qpdf --password='" + password + "' --show-object=" + std::to_string(number) +
                  "," + std::to_string(generation) + " --filtered-stream-data " + quoted(f) +
                  " 2>/dev/null");
}

}  // namespace folaria::testing
