#include "web/icons.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Icons, GetFileIcon) {
  struct Case {
    std::string realPath;
    bool isDir;
    std::string sharedDir;
    bool preview;
    std::string icon;
  };
  const std::string pics = "/srv/pics";
  const std::vector<Case> cases = {
      // Directories, whatever the name.
      {"/srv/pics/holiday.jpg", true, pics, true, "asset/icons/folder.ico"},
      {"/srv/pics/sub", true, "", false, "asset/icons/folder.ico"},
      // Photos: the thumbnail URL carries the shared directory's name in front.
      {"/srv/pics/a.jpg", false, pics, true, "/tavu/preview?file=%2Fpics%2Fa.jpg"},
      {"/srv/pics/PHOTO.JPG", false, pics, true, "/tavu/preview?file=%2Fpics%2FPHOTO.JPG"},
      {"/srv/pics/trip/a b.jpeg", false, pics, true,
       "/tavu/preview?file=%2Fpics%2Ftrip%2Fa+b.jpeg"},
      {"/srv/pics/x+y.png", false, pics, true, "/tavu/preview?file=%2Fpics%2Fx%2By.png"},
      {"/srv/pics/%&=?#~_-.Gif", false, pics, true,
       "/tavu/preview?file=%2Fpics%2F%25%26%3D%3F%23~_-.Gif"},
      {"/srv/pics/\xC3\xBC.gif", false, pics, true, "/tavu/preview?file=%2Fpics%2F%C3%BC.gif"},
      // Both paths are cleaned before one is made relative to the other.
      {"/srv/pics//trip/./a.png", false, "/srv/pics/", true,
       "/tavu/preview?file=%2Fpics%2Ftrip%2Fa.png"},
      // The file-system root shared: its base name is the bare separator.
      {"/a.png", false, "/", true, "/tavu/preview?file=%2F%2Fa.png"},
      // No preview possible: previews off, no shared directory, not relative to it.
      {"/srv/pics/a.png", false, pics, false, "asset/icons/image.png"},
      {"/srv/pics/a.png", false, "", true, "asset/icons/image.png"},
      {"/srv/pics/a.png", false, "pics", true, "asset/icons/image.png"},
      // Images that never get a preview, and near neighbours that are not in the table.
      {"/srv/pics/logo.svg", false, pics, true, "asset/icons/image.png"},
      {"/srv/pics/shot.bmp", false, pics, true, "asset/icons/image.png"},
      {"/srv/pics/scan.tiff", false, pics, true, "asset/icons/image.png"},
      {"/srv/pics/scan.tif", false, pics, true, "asset/icons/unknown.png"},
      {"/srv/pics/a.jpe", false, pics, true, "asset/icons/unknown.png"},
      {"/srv/x/backup.tar", false, "", true, "asset/icons/unknown.png"},
      // Only the last extension of the last element counts; a leading dot is all extension.
      {"/srv/x/backup.tar.gz", false, "", true, "asset/icons/unknown.png"},
      {"/srv/x/backup.zip", false, "", true, "asset/icons/rar.png"},
      {"/srv/x/notes", false, "", true, "asset/icons/unknown.png"},
      {"/srv/x/file.", false, "", true, "asset/icons/unknown.png"},
      {"/srv/x.txt/Makefile", false, "", true, "asset/icons/unknown.png"},
      {"/srv/x/.bashrc", false, "", true, "asset/icons/txt.ico"},
      {"/srv/x/.bash_profile", false, "", true, "asset/icons/txt.ico"},
      {"/srv/x/.profile.bak", false, "", true, "asset/icons/unknown.png"},
      {"/srv/x/a.b.litcoffee", false, "", true, "asset/icons/txt.ico"},
      {"/srv/x/Main.JAVA", false, "", true, "asset/icons/txt.ico"},
      {"/srv/x/a.c", false, "", true, "asset/icons/txt.ico"},
      // The Kelvin sign lower-cases to "k", the capital I with dot above to "i".
      {"/srv/x/map.\xE2\x84\xAAml", false, "", true, "asset/icons/xml.ico"},
      {"/srv/x/setup.\xC4\xB0NI", false, "", true, "asset/icons/ini.ico"},
      // Longer in bytes than any extension of the table, the same once lower-cased.
      {"/srv/x/.BASH_PROF\xC4\xB0LE", false, "", true, "asset/icons/txt.ico"},
      {"/srv/x/a." + std::string(60, 'x'), false, "", true, "asset/icons/unknown.png"},
      {"/srv/x/a.xliff", false, "", true, "asset/icons/xml.ico"},
      // One of each remaining icon.
      {"/srv/x/a.mkv", false, "", true, "asset/icons/video.png"},
      {"/srv/x/a.FLAC", false, "", true, "asset/icons/audio.png"},
      {"/srv/x/a.docx", false, "", true, "asset/icons/word.png"},
      {"/srv/x/a.xlsx", false, "", true, "asset/icons/excel.png"},
      {"/srv/x/a.pptx", false, "", true, "asset/icons/ppt.png"},
      {"/srv/x/a.pdf", false, "", true, "asset/icons/pdf.png"},
      {"/srv/x/a.exe", false, "", true, "asset/icons/exe.png"},
      {"/srv/x/a.dll", false, "", true, "asset/icons/dll.png"},
      {"/srv/x/a.cer", false, "", true, "asset/icons/cer.ico"},
      {"/srv/x/a.chm", false, "", true, "asset/icons/chm.ico"},
      {"/srv/x/a.wer", false, "", true, "asset/icons/ini.ico"},
  };
  std::string scratch;
  for (const Case& c : cases) {
    EXPECT_EQ(icons::GetFileIcon(c.realPath, c.isDir, c.sharedDir, c.preview), c.icon)
        << c.realPath << " in '" << c.sharedDir << "' preview " << c.preview;
    EXPECT_EQ(icons::FileIconView(c.realPath, c.isDir, c.sharedDir, c.preview, scratch), c.icon)
        << c.realPath;
  }
}

}  // namespace
