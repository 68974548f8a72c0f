// Worker URL checks and endpoint addresses.
#include "net/worker_url.hpp"

#include "util/text.hpp"

namespace net {

std::string clean_worker_url(std::string_view text) {
  std::string cleaned = util::trim(text);
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

Result<util::url::Url> check_worker_url(std::string_view cleaned) {
  auto url = util::url::parse(cleaned);
  if (!url) return fail(kWorkerUrlInvalid);
  if (url->scheme != "http" && url->scheme != "https") return fail(kWorkerUrlScheme);
  auto endpoint = endpoint_of(*url);
  if (!endpoint) return fail(kWorkerUrlInvalid);
  if (!endpoint->tls() && !endpoint->loopback()) return fail(kWorkerUrlPlainRemote);
  return url;
}

Result<Endpoint> worker_endpoint(const util::url::Url& worker, std::string_view path) {
  auto base = endpoint_of(worker);
  if (!base) return fail(kWorkerUrlInvalid);
  std::string text = worker.href();
  // The normal form writes an empty path as "/"; like the cleaning of the URL, no trailing
  // slash stays before the endpoint path.
  if (!worker.query && !worker.fragment)
    while (!text.empty() && text.back() == '/') text.pop_back();
  auto endpoint = parse_endpoint(text + std::string(path));
  // The normal form always carries its authority, so the path cannot move the host; should it
  // ever, the address is not used.
  if (!endpoint || endpoint->scheme != base->scheme || endpoint->host != base->host || endpoint->port != base->port)
    return fail(kWorkerUrlInvalid);
  return *endpoint;
}

}  // namespace net
