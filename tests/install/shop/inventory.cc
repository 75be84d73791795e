// inventory: the stock of a shop, from its settings.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/inventory.orvex.h"
#include "framework/errors/errors.h"
#include "framework/logger/logger.h"
#include "framework/voduz/service/app.h"

struct Settings {
  std::map<std::string, int32_t> Stock;
  struct Reflection;
};
struct Settings::Reflection {
  static constexpr auto kFields =
      orvex::reflect::Fields(orvex::reflect::Entry("Stock", &Settings::Stock, R"(default:"apple=1")"));
};

class Inventory {
 public:
  explicit Inventory(std::map<std::string, int32_t> stock) : stock_(std::move(stock)) {}

  orvex::Error Reserve(const orvex::Context& ctx, const shop::Item& req, shop::ReserveReply* rsp) {
    orvex::logger::DefaultLogger()->Infof(ctx, "reserving {} of {}", req.count(), req.sku());
    // The lock is held from the lookup to the subtraction, so two callers cannot both take the
    // last items. With 5 in stock, a request for 3 leaves 2; a second request for 3 is refused and
    // changes nothing.
    std::lock_guard lock(mu_);
    auto it = stock_.find(req.sku());
    if (it == stock_.end()) return orvex::errors::NotFound("inventory", "no sku {}", req.sku());
    if (it->second < req.count()) {
      return orvex::errors::PreconditionFailed("inventory", "only {} of {} left", it->second, req.sku());
    }
    it->second -= req.count();
    rsp->set_left(it->second);
    return {};
  }

  orvex::Error Levels(const orvex::Context&, std::shared_ptr<orvex::server::Stream> stream) {
    std::map<std::string, int32_t> stock;
    {
      // Copies the map under the lock and sends from the copy, so a slow receiver does not hold up
      // Reserve. The items are one snapshot in sku order; reservations made during sending do not
      // show.
      std::lock_guard lock(mu_);
      stock = stock_;
    }
    for (const auto& [sku, count] : stock) {
      shop::Item item;
      item.set_sku(sku);
      item.set_count(count);
      if (orvex::Error err = stream->Send(item)) return err;
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, int32_t> stock_;
};

// Must come after the whole class, because the generated description asserts that its handler type
// is complete.
template <>
struct orvex::reflect::Describe<Inventory> : shop::InventoryDescription<Inventory> {};

int main(int argc, char** argv) {
  Settings settings;
  orvex::voduz::App app("inventory", argc, argv, settings, "INVENTORY_");
  // The stock is read only after App has been constructed with settings; Inventory then reserves
  // from its own copy.
  return app.Serve(std::make_shared<Inventory>(settings.Stock));
}
