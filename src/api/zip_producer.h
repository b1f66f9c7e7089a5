#pragma once
// The producer of a folder archive: it walks a directory tree depth first, in byte order of
// the names, and writes the zip archive of it into a new temporary file, reporting its
// progress through the hand-off. The files' data is deflated on the shared compressing
// threads ahead of the writer and written in order.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavu {

class ArchiveHandoff;

struct ZipSource {
  std::string dir;  // the real path of the folder
  // Decides for each entry directly inside the folder whether it goes into the archive
  // (with all it holds); empty takes all.
  std::function<bool(const std::string& name)> keepTopEntry;
  // An entry of a chosen set: the link-free path of a file or folder, and the name it has at
  // the archive's top level.
  struct Entry {
    std::string path;
    std::string name;
  };
  // When not empty, the archive holds these (with all they hold) instead of the folder.
  std::vector<Entry> entries;
};

// Writes the archive into the new file `zipPath`. The empty text when the archive is
// complete; otherwise the reason, and the file then lacks its central directory, so that no
// reader takes it for a whole archive.
std::string createZipImpl(const ZipSource& source, const std::string& zipPath,
                          ArchiveHandoff& handoff);

// createZipImpl, then the completion signal: the body of the producer's job. `heldUntilWritten`
// (the job's admission ticket) is let go before the signal, so that a request which has sent
// the whole archive holds the last reference and the job has ended by the time its client
// sees the end; a client that asks for its next archive at once is not refused as busy.
void createZip(const ZipSource& source, const std::string& zipPath,
               const std::shared_ptr<ArchiveHandoff>& handoff,
               std::shared_ptr<void> heldUntilWritten = {});

}  // namespace tavu
