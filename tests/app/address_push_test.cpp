// A network that comes or goes while the program runs reaches the pages: the
// "state" event carries the new addresses (and the pairing link has them),
// a change the pages already know of tells nothing. The engine's adapter
// list is the test's own.
#include <gtest/gtest.h>

#include "app/state.hpp"
#include "core/rt/guarded.hpp"
#include "tests/app/shell_app_fixture.hpp"

namespace zelto::app::testing {
namespace {

using Adapters = rt::Guarded<std::vector<lan::IfAddr>>;

lan::IfAddr adapter(std::string name, std::string addr, std::string mask = "255.255.255.0", std::uint8_t prefix = 24) {
  return lan::IfAddr{std::move(name), AF_INET, std::move(addr), std::move(mask), std::nullopt, prefix};
}

const lan::IfAddr LOOPBACK = adapter("lo", "127.0.0.1", "255.0.0.0", 8);

class AddressPush : public ShellApp {
 protected:
  AddressPush() : AddressPush(std::make_shared<Adapters>(std::vector<lan::IfAddr>{LOOPBACK})) {}
  explicit AddressPush(std::shared_ptr<Adapters> list)
      : ShellApp([list](EngineOptions& o) {
          o.interfaces = [list] { return std::optional<std::vector<lan::IfAddr>>(list->copy()); };
        }),
        adapters(std::move(list)) {}

  // The ips of every "state" event so far, in order.
  std::vector<json::Value> told() {
    std::vector<json::Value> out;
    for (const PageEvent& e : events_named("state")) out.push_back(e.payload["ips"]);
    return out;
  }

  std::shared_ptr<Adapters> adapters;
};

TEST_F(AddressPush, AChangedListIsToldOnceAndTheSameListNever) {
  // Started with loopback only: the pages hear no address.
  emit_state(*app);
  addresses_changed(*app);
  EXPECT_EQ(told(), (std::vector<json::Value>{json::Value::array()}));

  // Wi-Fi connects beside Docker's bridge: one event, the Wi-Fi address first.
  adapters->set({LOOPBACK, adapter("docker0", "172.17.0.1", "255.255.0.0", 16), adapter("wlp2s0", "192.168.50.10")});
  addresses_changed(*app);
  addresses_changed(*app);
  const json::Value both = json::Value::array({"192.168.50.10", "172.17.0.1"});
  EXPECT_EQ(told(), (std::vector<json::Value>{json::Value::array(), both}));
  EXPECT_NE(call("pairing_qr").value()["uri"].get<std::string>().find("&h=192.168.50.10,172.17.0.1&"),
            std::string::npos);

  // The Wi-Fi goes again: the bridges left alone are no network.
  adapters->set({LOOPBACK, adapter("docker0", "172.17.0.1", "255.255.0.0", 16), adapter("virbr0", "192.168.122.1")});
  addresses_changed(*app);
  EXPECT_EQ(told(), (std::vector<json::Value>{json::Value::array(), both, json::Value::array()}));
  EXPECT_EQ(call("get_state").value()["ips"], json::Value::array());
  EXPECT_NE(call("pairing_qr").value()["uri"].get<std::string>().find("&h=&p="), std::string::npos);

  // A bridge that comes up while there is no network changes nothing the pages know.
  adapters->set({LOOPBACK, adapter("docker0", "172.17.0.1", "255.255.0.0", 16), adapter("virbr0", "192.168.122.1"),
                 adapter("veth1a2b3c4", "10.10.0.1")});
  addresses_changed(*app);
  EXPECT_EQ(told().size(), 3u);
}

TEST_F(AddressPush, AStateSentForAnotherReasonCountsAsTold) {
  emit_state(*app);
  adapters->set({LOOPBACK, adapter("eth0", "10.0.0.5")});
  // The pause, a pairing, ... send the state: it carries the new list already.
  emit_state(*app);
  addresses_changed(*app);
  const json::Value one = json::Value::array({"10.0.0.5"});
  EXPECT_EQ(told(), (std::vector<json::Value>{json::Value::array(), one}));
}

TEST_F(AddressPush, TheFirstChangeIsToldWhenNoStateWasSentYet) {
  adapters->set({LOOPBACK, adapter("eth0", "10.0.0.5")});
  addresses_changed(*app);
  EXPECT_EQ(told(), (std::vector<json::Value>{json::Value::array({"10.0.0.5"})}));
}

}  // namespace
}  // namespace zelto::app::testing
