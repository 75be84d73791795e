// orders: places orders, reserving the items at the inventory through its generated client.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/inventory.orvex_client.h"
#include "api/orders.orvex.h"
#include "framework/voduz/service/app.h"
#include "modules/grpc/client.h"

struct Settings {
  std::string Inventory;  // the inventory's address; empty: found through --registry
  std::string Prefix;     // of order ids
  struct Reflection;
};
struct Settings::Reflection {
  static constexpr auto kFields = orvex::reflect::Fields(
      orvex::reflect::Entry("Inventory", &Settings::Inventory),
      orvex::reflect::Entry("Prefix", &Settings::Prefix, R"(default:"order-")"));
};

class Orders {
 public:
  Orders(shop::InventoryClient inventory, std::string prefix)
      : inventory_(std::move(inventory)), prefix_(std::move(prefix)) {}

  // The caller's request id, deadline and trace go on to the inventory with ctx; its error
  // record comes back to our caller as it is.
  orvex::Error Place(const orvex::Context& ctx, const shop::Item& req, shop::Order* rsp) {
    auto reserved = inventory_.Reserve(ctx, req);
    if (!reserved.ok()) return reserved.error();
    rsp->set_id(prefix_ + std::to_string(++next_));
    rsp->set_left(reserved->left());
    return {};
  }

 private:
  shop::InventoryClient inventory_;
  std::string prefix_;
  std::atomic<int> next_{0};
};

template <>
struct orvex::reflect::Describe<Orders> : shop::OrdersDescription<Orders> {};

int main(int argc, char** argv) {
  Settings settings;
  orvex::voduz::App app("orders", argc, argv, settings, "ORDERS_");
  if (app.Exit()) return *app.Exit();
  std::vector<orvex::client::Option> direct;
  if (!settings.Inventory.empty()) direct.push_back(orvex::client::Proxy(settings.Inventory));
  auto client = orvex::grpcclient::NewClient(direct);
  if (orvex::Error err = client->Init()) return 1;
  return app.Serve(std::make_shared<Orders>(shop::InventoryClient(client, "inventory"), settings.Prefix));
}
