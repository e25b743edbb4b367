// Feeds arbitrary bytes to the update session's request verification, as a frame's body arrives
// from the network, and reads every field of what passes, as the session does.
#include <cstddef>
#include <cstdint>

#include "tesral_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fieldbus::tl::tesral::TesralParser parser;
  if (!verifySessionRequest(parser, data, size)) return 0;
  size_t total = 0;
  for (const quarn::fb::SessionRequestItem* item : *parser.root->items()) {
    total += uint8_t(item->kind());
    if (const auto* o = item->open()) total += o->path() ? o->path()->size() : 0;
    if (const auto* c = item->close()) total += unsigned(c->handle());
    if (const auto* r = item->read()) total += unsigned(r->length()) + unsigned(r->offset());
    if (const auto* w = item->write()) {
      if (w->data())
        for (uint8_t b : *w->data()) total += b;
    }
    if (const auto* p = item->path_operation()) total += p->path() ? p->path()->size() : 0;
  }
  return total == SIZE_MAX ? -1 : 0;
}
