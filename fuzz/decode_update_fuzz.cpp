// The strict decoders of update payloads and protected files: decodeUpdate (size bound, unknown
// keys refused, nothing after the value) and the store's strict reader, into every record that
// they read. The first input byte picks the record and the decoder; the rest is the document.
// A document that decodes must encode to a text that decodes to the same record and encodes to
// the same text again.
#include <string>

#include "fuzz_support.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/bundle.hpp"
#include "helperupdate/store.hpp"
#include "privilegedhelper/health_check.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/protocol.hpp"
#include "privilegedhelper/update_operations.hpp"

using namespace quillmere;
using namespace quillmere::helperupdate;
using privilegedhelper::decodeUpdate;

namespace {

template <class T>
Status decodeWith(bool strictStore, std::string_view doc, T& out) {
  return strictStore ? strictJSON(doc, out) : decodeUpdate(doc, out);
}

template <class T>
void roundTrip(bool strictStore, std::string_view doc) {
  T first{};
  if (!decodeWith(strictStore, doc, first)) return;
  std::string text = json::encode(first);
  T second{};
  auto again = decodeWith(strictStore, text, second);
  QM_FUZZ_CHECK_MSG(again.has_value(), text + "\n" + (again ? "" : again.error().message()));
  QM_FUZZ_CHECK_MSG(json::encode(second) == text, text);
  if constexpr (std::equality_comparable<T>) QM_FUZZ_CHECK_MSG(second == first, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  const uint8_t selector = data[0];
  std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool strictStore = (selector & 0x80) != 0;
  switch (selector & 0x7f) {
    case 0:
      roundTrip<Envelope>(strictStore, doc);
      break;
    case 1:
      roundTrip<Authorization>(strictStore, doc);
      break;
    case 2:
      roundTrip<Policy>(strictStore, doc);
      break;
    case 3:
      roundTrip<State>(strictStore, doc);
      break;
    case 4:
      roundTrip<Version>(strictStore, doc);
      break;
    case 5:
      roundTrip<bundleIndex>(strictStore, doc);
      break;
    case 6:
      roundTrip<std::vector<ClientRole>>(strictStore, doc);
      break;
    case 7:
      roundTrip<privilegedhelper::HelloPayload>(strictStore, doc);
      break;
    // The update operations' payloads: the prepare and health requests, the health answer that
    // the health check reads from the candidate, and the status answer.
    case 8:
      roundTrip<privilegedhelper::UpdatePreparePayload>(strictStore, doc);
      break;
    case 9:
      roundTrip<privilegedhelper::HealthRequest>(strictStore, doc);
      break;
    case 10:
      roundTrip<privilegedhelper::UpdateHealthPayload>(strictStore, doc);
      break;
    case 11:
      roundTrip<privilegedhelper::UpdateStatusPayload>(strictStore, doc);
      break;
    default:
      return -1;
  }
  return 0;
}
