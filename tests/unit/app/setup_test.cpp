#include <gtest/gtest.h>

#include "app/setup.hpp"

namespace korvel::app {
namespace {

// An application whose configuration made no window "main": only the lookup
// is answered, anything else would be a set-up step that went on regardless.
class AppWithoutMain final : public shell::App {
  public:
    int run() { return 0; }
    EventSinkPtr handle() { return nullptr; }
    shell::WindowPtr window(std::string_view label) {
        looked_up.emplace_back(label);
        return nullptr;
    }
    DialogServicePtr dialogs() { return nullptr; }
    const shell::Context& context() const { return context_; }

    std::vector<std::string> looked_up;

  private:
    shell::Context context_;
};

// The set-up step hands its failure back instead of ending the process, so
// the caller decides (and this test lives on to look at it).
TEST(SetupTest, MissingMainWindowIsAFailureForTheCaller) {
    AppWithoutMain app;
    const auto ready = setup(app);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), "there is no window labelled \"main\"; the application cannot start");
    EXPECT_EQ(app.looked_up, std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace korvel::app
