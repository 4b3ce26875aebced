#pragma once
// The files of the llama engine: the two selectable models, the server
// package, where they live (the folder "ai" in the data folder), how much is
// still to download, and the resumable, verified download with unpacking and
// the clean-up of the other model's files.
//
// The catalogue (addresses, sizes, pinned SHA-256) is one table that tests
// replace. A file without a known SHA-256 is refused before any byte is
// fetched: a wrong or missing hash would fetch gigabytes only to delete them.
//
// Threads: llamaInstall runs on the description loop's thread under llamaMu;
// the page's readers (llamaModel, llamaReady, llamaTotal, llamaNeed) only read
// files and the environment and take no lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/http_client.h"

namespace lk::connect {

struct llamaFile {
  std::string name;       // file name in the folder
  std::string url;        // download address
  std::string sha;        // expected SHA-256, 64 lower-case hex digits; "" when not known
  std::int64_t size = 0;  // exact length in bytes
  bool zip = false;       // an archive to unpack into "bin"
};

struct llamaModelSpec {
  std::string id;     // "4b" or "8b"
  std::string label;  // "Qwen3-VL-4B" ...
  llamaFile model;
  llamaFile mmproj;
};

struct LlamaCatalogue {
  std::vector<llamaModelSpec> models;
  llamaFile server;  // the server package
};
// The table in use (built-in unless replaced).
LlamaCatalogue llamaCatalogue();
void setLlamaCatalogue(std::optional<LlamaCatalogue> c);  // nullopt: the built-in table
// Installed memory in bytes when known (nothing on this platform sets it).
void setTotalMemory(std::optional<std::int64_t> bytes);
// Certificate check for the downloads (tests); empty: the system's.
void setLlamaCertCheck(http::CertCheck check);

std::string llamaDir();  // <data folder>/ai
bool llama8BOK();
llamaModelSpec llamaModel();
std::string llamaPrefPath();
std::string llamaPref();
Error llamaSetPref(const std::string& choice);
std::vector<llamaFile> llamaFiles();  // package, model, projector
std::string llamaServerExe();
bool llamaReady();
std::int64_t llamaTotal();
std::int64_t llamaNeed(const std::string& id);

using LlamaProgress = std::function<void(std::int64_t done, std::int64_t total)>;
Error llamaInstall(const LlamaProgress& progress);
Error llamaDownload(const llamaFile& f, const std::function<void(std::int64_t have)>& progress,
                    const std::string& path);
Error llamaUnzip(const std::string& archive, const std::string& folder);
// Lower-case hex SHA-256 of a file, read in 1 MiB blocks.
Result<std::string> fileSha256(const std::string& path);

}  // namespace lk::connect
