#pragma once
// Peer fixtures for the engine's tests: one small document written by ghostscript, turned by qpdf
// into the standard variants (plain, object streams, QDF, and each standard encryption with the
// user password "u" and the owner password "o"), and the few qpdf queries the tests compare with.
#include <filesystem>
#include <string>
#include <vector>

namespace folaria::testing {

std::string peer_read_file(const std::filesystem::path& p);
void peer_write_file(const std::filesystem::path& p, const std::string& bytes);
// Standard output of a shell command.
std::string peer_run(const std::string& command);

struct PeerFile {
  std::string name;  // file name inside the fixture folder
  bool encrypted = false;
};

// A fresh folder holding gs.pdf and its qpdf variants; removed by the destructor.
class PeerFixtures {
 public:
  // `title` becomes the document information /Title; `postscript` the pages.
  PeerFixtures(const std::string& title, const std::string& postscript);
  ~PeerFixtures();
  PeerFixtures(const PeerFixtures&) = delete;
  PeerFixtures& operator=(const PeerFixtures&) = delete;
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  const std::vector<PeerFile>& files() const { return files_; }

 private:
  std::filesystem::path dir_;
  std::vector<PeerFile> files_;
};

// "N/G" of every object `qpdf --show-xref` lists (in use, compressed or not), ascending.
std::vector<std::pair<uint32_t, uint16_t>> qpdf_listed_objects(const std::filesystem::path& f,
                                                               const std::string& password);
// `qpdf --show-object=N,G --filtered-stream-data`.
std::string qpdf_filtered_stream(const std::filesystem::path& f, const std::string& password,
                                 uint32_t number, uint16_t generation);

}  // namespace folaria::testing
