// Several tasks on one flash volume at once: the kit's lock keeps each call whole while the flash
// driver sleeps through programs and erases and other tasks run.
#include <atomic>
#include <string>
#include <vector>

#include "support/fs_board.h"
#include "cal/kernel/CalKernel.h"

namespace {

using fsboard::FsBoard;

struct Worker {
  std::string prefix;
  int files;
  std::atomic<bool> done{false};
  std::vector<std::string> problems;
};

void work(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  for (int i = 0; i < w->files; ++i) {
    const std::string path = w->prefix + std::to_string(i);
    const std::string data(700 + 97 * i, char('A' + i % 26));
    if (file_TFS *f = CalFopen(path.c_str(), "w")) {
      // Two pieces with a pause: the other tasks work on the volume in between.
      CalFwrite(data.data(), 1, data.size() / 2, f);
      threadSleep(1);
      CalFwrite(data.data() + data.size() / 2, 1, data.size() - data.size() / 2, f);
      if (CalFclose(f) != 0) w->problems.push_back("close " + path);
    } else {
      w->problems.push_back("open " + path);
    }
    if (i % 3 == 2 && CalRemove((w->prefix + std::to_string(i - 2)).c_str()) != 0)
      w->problems.push_back("remove " + path);
  }
  w->done = true;
}

TEST_F(FsBoard, TasksShareAFlashVolume) {
  std::vector<std::string> problems;
  auto r = boot([&] {
    FileSystemInit();
    ASSERT_EQ(CalMkdir("/flash0/w", 0777), 0);
    Worker a{"/flash0/w/a", 24, {false}, {}}, b{"/flash0/w/b", 24, {false}, {}};
    ThreadHandle ta = nullptr, tb = nullptr;
    ASSERT_EQ(threadCreateExt(&ta, work, &a, "writer a", 3, 32768), CAL_OK);
    ASSERT_EQ(threadCreateExt(&tb, work, &b, "writer b", 4, 32768), CAL_OK);
    // The main task lists the folder while they write.
    while (!a.done || !b.done) {
      if (dir_TFS *d = CalOpenDir("/flash0/w")) {
        while (CalReadDir(d, nullptr)) {
        }
        CalCloseDir(d);
      }
      threadSleep(2);
    }
    problems = a.problems;
    problems.insert(problems.end(), b.problems.begin(), b.problems.end());
    for (Worker *w : {&a, &b}) {
      for (int i = 0; i < w->files; ++i) {
        const std::string path = w->prefix + std::to_string(i);
        const bool removed = i % 3 == 0;
        if (removed) {
          if (CalFileExists(path.c_str()) == 0) problems.push_back("still there " + path);
          continue;
        }
        const std::string want(700 + 97 * i, char('A' + i % 26));
        file_TFS *f = CalFopen(path.c_str(), "r");
        std::string got(want.size() + 1, '\0');
        got.resize(f ? CalFread(got.data(), 1, got.size(), f) : 0);
        if (f) CalFclose(f);
        if (got != want) problems.push_back("content " + path);
      }
    }
    threadDelete(ta, false);
    threadDelete(tb, false);
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
}

}  // namespace
