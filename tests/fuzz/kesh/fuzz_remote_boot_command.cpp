// A boot server's command frame, as the remote boot receives it: what passes the check is read
// field by field, as the session reads it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kesh/error.h"
#include "quarn/tftp_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> frame(data, data + size);
  size_t total = 0;
  try {
    const Config::Tftp_cmd* cmd = kesh::verified_command(frame);
    if (const auto* f = cmd->command_as_Tftp_file())
      total += (f->name() ? f->name()->size() : 0) + f->size() + (f->data() ? f->data()->size() : 0);
    if (const auto* q = cmd->command_as_Tftp_quit()) total += q->respond();
    if (const auto* b = cmd->command_as_Tftp_blob())
      total += (b->text() ? b->text()->size() : 0) + (b->data() ? b->data()->size() : 0);
    if (const auto* t = cmd->command_as_Tftp_text()) total += t->text() ? t->text()->size() : 0;
    if (const auto* n = cmd->command_as_Tftp_note()) total += n->text() ? n->text()->size() : 0;
  } catch (const kesh::error&) {
  }
  return total == SIZE_MAX ? -1 : 0;
}
