/*
 * Seeds the plan decoder with JSON texts, from full plans to ones with odd key case, null values,
 * an IPv4 prefix length above 32 and a negative revision.
 */
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  const std::string texts[] = {
      R"({"revision":1,"entry_service_id":"svc","rules":[{"networks":["10.0.0.0/8"],)"
      R"("domains":["example.com"],"destination":"direct"}],"others":"tunnel"})",
      R"({"revision":7,"entry_service_id":"e","rules":[{"networks":["2001:db8::/32",)"
      R"("::ffff:0.0.0.0/96","0.0.0.0/0"],"destination":"exit-1"},{"domains":["mail.a.io",)"
      R"("a.io"],"destination":"direct"},{"networks":["10.1.2.3/8"]}],"others":"direct"})",
      R"({"Revision":2,"RULES":[{"Domains":["x.y"],"domains":["z.w"]}],"others":null})",
      R"({"revision":1,"rules":[{"networks":["1.2.3.4/33"]},{"domains":["Bad.Example"]}]})",
      R"({"revision":-5,"entry_service_id":"\u00e9","rules":null})",
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& t : texts) seeds.emplace_back(t.begin(), t.end());
  return seeds;
}
