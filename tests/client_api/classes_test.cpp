// The client's class table: what a row's registration is made of, for a
// class with a parent (ApiClient extends AsyncApi).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api_test.h"

namespace {

using halvex::app::ClassRow;

const ClassRow& row(uint32_t id) {
    for (const ClassRow& r : halvex::api::api_classes())
        if (r.id == id) return r;
    ADD_FAILURE() << "no row " << id;
    return halvex::api::api_classes()[0];
}

class ClassTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() { api_test::register_all(); }
};

// The subclass's property text begins with all of its parent's lines,
// naming the parent as declaring class, then its own.
TEST_F(ClassTable, PropertyTextStartsWithTheParentsLines) {
    EXPECT_EQ(halvex::app::class_property_text(row(halvex::api::API_CLIENT_CLASS)),
              "-config\tHalvex\\Shared\\AsyncApi\n"
              "-jobs\tHalvex\\Shared\\AsyncApi\n"
              "-active\tHalvex\\Shared\\AsyncApi\n"
              "-epoch\tHalvex\\Shared\\AsyncApi\n"
              "-ticking\tHalvex\\Shared\\AsyncApi\n"
              "+token\tHalvex\\Shared\\AsyncApi\n"
              "+mobileRoot\tHalvex\\Client\\Model\\ApiClient");
    EXPECT_EQ(halvex::app::class_property_text(row(halvex::api::HTTP_TRANSPORT_CLASS)), "");
    const ClassRow& config = halvex::app::start_up_classes()[0];
    std::string text = halvex::app::class_property_text(config);
    EXPECT_EQ(text.substr(0, text.find('\n')), "+origin\tHalvex\\Shared\\ClientConfig");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
}

// Inherited methods keep the parent's entries and come first; overrides
// (matched without regard to case) and own methods follow in row order.
TEST_F(ClassTable, MethodsInheritedThenOwn) {
    std::vector<halvex::app::Method> methods = halvex::app::class_methods(row(halvex::api::API_CLIENT_CLASS));
    std::vector<std::string> names;
    for (const auto& m : methods) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"reset", "request", "tick", "key", "mobileViewport", "__construct"}));
    const ClassRow& parent = row(halvex::api::ASYNC_API_CLASS);
    EXPECT_EQ(methods[0].entry, parent.methods[1].entry);
    EXPECT_NE(methods[4].entry, parent.methods[2].entry);
}

// Registration reaches the runtime: the child's inherited static method is
// callable on it.
TEST_F(ClassTable, InheritedMethodIsCallableOnTheChild) {
    static const char CLS[] = "Halvex\\Client\\Model\\ApiClient";
    Pval key = tavun_call_static_magic(CLS, sizeof CLS - 1, "key", 3, nullptr, 0);
    // The key is 16 random bytes in hex.
    EXPECT_EQ(api_test::text(key).size(), 32u);
}

}  // namespace
