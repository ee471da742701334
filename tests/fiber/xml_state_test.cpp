// The XML state travels with a fiber: a document parsed by the driver answers
// inside the fiber it starts, and records the fiber collects with the switch
// on are the driver's once control comes back (a PHP thread, by contrast,
// starts with its own state).
#include "arena/arena.h"
#include "fixture.h"
#include "xml/api.h"

namespace {

using namespace fiber_test;

Pval body_xml(Pval doc) {
    Frame<1> f;
    f.enter_with({doc});
    out(show(tavun_fn___tavun_xml_root(f[0])));
    out(show(tavun_fn___tavun_xml_internal_errors(null())));
    tavun_fn___tavun_xml_parse(str("<a>x</b>"), null(), str(""));
    tavun_fiber_suspend(null());
    return f.leave(null());
}

class XmlFibers : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        register_function("body_xml", body_xml, 1);
    }
    void TearDown() override {
        tavun_fn___tavun_xml_internal_errors(tavun_pval_bool(false));
        tavun_fn___tavun_xml_clear_errors();
        ManagedThread::TearDown();
    }
};

TEST_F(XmlFibers, DocumentsAndErrorStateTravelWithTheFiber) {
    Pval doc = tavun_fn___tavun_xml_parse(str("<r><a/></r>"), null(), str(""));
    tavun_fn___tavun_xml_internal_errors(tavun_pval_bool(true));
    Pval f = tavun_fiber_create(str("body_xml"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, doc); }), "null");
    EXPECT_EQ(take_out(), (std::vector<std::string>{"0", "true"}));
    EXPECT_EQ(tavun::value::array_block(tavun_fn___tavun_xml_errors())->count(), 1u);
    EXPECT_EQ(show(tavun_fn___tavun_xml_root(doc)), "0");
    outcome([&] { return tavun_fiber_resume(f, null()); });
}

// function () { return __tavun_xml_parse("<in-fiber/>"); }
Pval body_parse(Pval) {
    Frame<1> f;
    f.enter();
    f[0] = tavun_fn___tavun_xml_parse(str("<in-fiber/>"), null(), str(""));
    return f.leave(f[0]);
}

// A document a fiber parses while its thread serves a request is the
// request's: it goes when the request ends, as one the thread parses does
// (the fiber's own thread is in no request scope of its own).
TEST_F(XmlFibers, ADocumentAFiberParsesInARequestEndsWithIt) {
    register_function("body_parse", body_parse, 1);
    const size_t before = tavun::xml::api::live_documents();
    tavun::arena::begin_request_scope();
    Pval f = tavun_fiber_create(str("body_parse"));
    Pval handle = null();
    EXPECT_EQ(outcome([&] { return handle = tavun_fiber_start(f, null()); }), "null");
    handle = tavun_fiber_get_return(f);
    ASSERT_EQ(tavun::type_code(handle), TAVUN_T_INT);
    EXPECT_EQ(show(tavun_fn___tavun_xml_root(handle)), "0");
    EXPECT_EQ(tavun::xml::api::live_documents(), before + 1);
    tavun::arena::end_request_scope();
    EXPECT_EQ(tavun::xml::api::live_documents(), before);
    EXPECT_EQ(show(tavun_fn___tavun_xml_root(handle)), "-1");
}

}  // namespace
