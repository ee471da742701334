// Lineage, the instance test, and the introspection builtins over compiled
// and built-in classes.
#include "support.h"
#include "support/rooted.h"

using namespace tavun;
using testsupport::Rooted;
using namespace testsupport;

namespace {

// Compiled classes are registered once for the suite with property and interface lists as text,
// and the tests then query that table together with the built-in class hierarchy, by id, by name
// and through values. A class id picks the registered entry, while id 0 leaves only the name to go
// by. Ancestry starts in the registered classes and passes into the built-in ones through an
// "extends:" line. The ids also fix the order in which declared classes are listed, so changing a
// number can change a result.
constexpr uint32_t BASE = 401, LEAF = 402, STRUNG = 403, IFACE = 404, MISSING = 406, NOTFOUND = 405, SUIT = 407;

Pval m_any(Pval self) { return self; }

class Introspect : public ::testing::Test {
protected:
    // The props text holds one property per line: + for public, # for protected, - for private,
    // with the declaring class after an optional tab. The lines text names interfaces, and an
    // "extends:" entry names a built-in parent, which has no id to pass as parent. Parent 0 means
    // no registered parent.
    static void reg(uint32_t id, const char* name, uint32_t parent, const char* props, const char* lines,
                    uint32_t flags = 0) {
        tavun_register_class(id, name, strlen(name), static_cast<int32_t>(parent), props, strlen(props), lines,
                             strlen(lines), flags);
    }
    // Arity 1 with no flags is an instance method that takes only its receiver.
    static void method(uint32_t id, const char* name, const void* entry) {
        tavun_register_method_gc(id, name, strlen(name), entry, 1, 0, TAVUN_FUNCTION_GC_ABI);
    }
    static void SetUpTestSuite() {
        reg(BASE, "App\\Base", 0, "+pub\n#prot\n-priv\tApp\\Base", "IteratorAggregate\nextends:InvalidArgumentException");
        // Leaf repeats the properties it inherits but lists only its own interface, which is what
        // lets the tests tell inherited entries from looked-up ones.
        reg(LEAF, "App\\Leaf", BASE, "+pub\tApp\\Base\n#prot\tApp\\Base\n-priv\tApp\\Base", "Countable");
        reg(STRUNG, "Strung", 0, "", "");
        reg(IFACE, "Iface", 0, "", "", objects::CLASS_INTERFACE);
        reg(MISSING, "Repo\\Missing", 0, "", "extends:RuntimeException");
        // The parent has the higher id here, 406 against 405, so ancestry has to follow the parent
        // link and cannot rely on id order.
        reg(NOTFOUND, "NotFound", MISSING, "", "");
        reg(SUIT, "Suit", 0, "+name\n+value", "UnitEnum\nBackedEnum");
        // Entry addresses order get_class_methods; these come from one array
        // so their order is known.
        static char entries[4];
        // Registration order is shuffled on purpose: by address the order is __tavun_cast,
        // __construct, __toString, then the two that share entries[3]. zeta is registered before
        // alpha, so a list with alpha first shows that equal addresses are ordered by name.
        method(STRUNG, "__toString", &entries[2]);
        method(STRUNG, "__construct", &entries[1]);
        method(STRUNG, "__tavun_cast", &entries[0]);
        method(STRUNG, "zeta", &entries[3]);
        method(STRUNG, "alpha", &entries[3]);
        method(BASE, "getIterator", reinterpret_cast<const void*>(&m_any));
    }
    // The slot count must cover each property the test sets: 3 for Base and Leaf, 2 for Suit, 0
    // for classes without properties.
    static Pval make(uint32_t id, uint32_t slots, const char* name) {
        return tavun_new_object(static_cast<int32_t>(id), slots, name, strlen(name));
    }
};

TEST_F(Introspect, Lineage) {
    // NotFound leads by parent id to Repo\Missing, whose extends line leads to RuntimeException;
    // from there the built-in hierarchy supplies Exception and Throwable.
    EXPECT_EQ(objects::class_lineage(NOTFOUND, "NotFound"),
              (std::vector<std::string>{"NotFound", "Repo\\Missing", "RuntimeException", "Exception", "Throwable"}));
    EXPECT_EQ(objects::class_lineage(0, "TypeError"), (std::vector<std::string>{"TypeError", "Error", "Throwable"}));
    EXPECT_EQ(objects::class_lineage(STRUNG, "Strung"), std::vector<std::string>{"Strung"});
}

TEST_F(Introspect, InstanceTest) {
    struct Case {
        uint32_t id;
        const char* name;
        const char* wanted;
        bool want;
    };
    // Wanted names match without regard to case and after leading backslashes are dropped, even
    // two of them. Base is Traversable by way of IteratorAggregate and a LogicException by way of
    // its extends line, yet the raw text of that line is not itself a name that matches. Strung
    // lists no interface and is Stringable because it has a __toString method.
    std::vector<Case> cases = {
        {NOTFOUND, "NotFound", "Exception", true},
        {NOTFOUND, "NotFound", "\\\\exception", true},
        {NOTFOUND, "NotFound", "Throwable", true},
        {NOTFOUND, "NotFound", "repo\\missing", true},
        {NOTFOUND, "NotFound", "Error", false},
        {LEAF, "App\\Leaf", "Countable", true},
        {LEAF, "App\\Leaf", "IteratorAggregate", false},  // the parent's lines are not read
        {BASE, "App\\Base", "Traversable", true},
        {BASE, "App\\Base", "LogicException", true},
        {BASE, "App\\Base", "extends:InvalidArgumentException", false},
        {STRUNG, "Strung", "Stringable", true},
        {STRUNG, "Strung", "Countable", false},
        {0, "stdClass", "stdClass", true},
        {0, "stdClass", "Traversable", false},
        {0, "stdClass", "Throwable", false},
        {0, "RuntimeException", "Throwable", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(objects::instance_of_name(c.id, c.name, c.wanted), c.want) << c.name << " / " << c.wanted;
    // Through values: a string names a class, an object gives its own.
    EXPECT_TRUE(objects::is_a(str("\\\\notfound"), "RuntimeException"));
    // The answer comes from the object's class id, 402, whose parent link leads to Base.
    EXPECT_TRUE(objects::is_a(make(LEAF, 3, "App\\Leaf"), "app\\BASE"));
    EXPECT_FALSE(objects::is_a(value::integer(1), "stdClass"));
    // Objects made by the runtime (class id 0) against the built-in hierarchy.
    Rooted rt = objects::new_object(0, 6, "RuntimeException", 16);
    EXPECT_TRUE(tavun_instanceof_pval(rt, str("\\Exception")));
    EXPECT_FALSE(tavun_instanceof_pval(rt, str("Error")));
    // An object that carries no class name is an instance of nothing, not of
    // stdClass (whose objects carry the name).
    Rooted nameless = objects::new_object(0, 0, nullptr, 0);
    EXPECT_FALSE(tavun_instanceof_pval(nameless, str("stdClass")));
    EXPECT_TRUE(tavun_instanceof_pval(objects::new_stdclass(), str("stdClass")));
    // The numbers passed with the plain C strings are their lengths in bytes: 8 for app\leaf and
    // 19 for DivisionByZeroError.
    EXPECT_TRUE(tavun_class_name_matches(str("\\APP\\Leaf"), "app\\leaf", 8));
    EXPECT_TRUE(tavun_builtin_class_is_a("DivisionByZeroError", 19, str("\\ArithmeticError")));
}

TEST_F(Introspect, BuiltinNames) {
    EXPECT_TRUE(objects::is_builtin_class("tavun\\ui\\window"));
    EXPECT_FALSE(objects::is_builtin_class("\\Window"));
    EXPECT_TRUE(objects::is_builtin_class("InputGroup"));
    // Interfaces answer false here whether registered (Iface) or built in (Throwable); they have
    // their own query below.
    for (auto [name, want] : std::vector<std::pair<const char*, bool>>{{"\\\\app\\BASE", true},
                                                                        {"Iface", false},
                                                                        {"ProgressBar", true},
                                                                        {"Throwable", false},
                                                                        {"LengthException", true},
                                                                        {"Nope", false}})
        EXPECT_EQ(tavun_fn_class_exists(str(name)).payload, want ? 1u : 0u) << name;
    EXPECT_EQ(tavun_fn_interface_exists(str("iface")).payload, 1u);
    EXPECT_EQ(tavun_fn_interface_exists(str("\\Countable")).payload, 1u);
    EXPECT_EQ(tavun_fn_interface_exists(str("App\\Base")).payload, 0u);
}

TEST_F(Introspect, ClassParentsAndImplements) {
    Rooted leaf = make(LEAF, 3, "App\\Leaf");
    std::vector<std::string> parents = values_of(tavun_fn_class_parents(leaf));
    // The list runs from the nearest parent outwards and leaves out the class itself and the
    // interface Throwable, unlike class_lineage.
    EXPECT_EQ(parents, (std::vector<std::string>{"App\\Base", "InvalidArgumentException", "LogicException", "Exception"}));
    EXPECT_EQ(pairs_of(tavun_fn_class_parents(leaf))[0], "App\\Base=App\\Base");
    auto php = php_run(
        "class Base extends InvalidArgumentException implements IteratorAggregate {"
        " function getIterator(): Iterator { return new ArrayIterator([]); } }\n"
        "class Leaf extends Base {}\n echo implode(',', class_parents(new Leaf)), \"\\n\";");
    // The comparison runs only when a PHP result is there. PHP's classes have no namespace, so its
    // list starts with Base and not App\Base.
    if (php) {
        EXPECT_EQ(*php, "Base,InvalidArgumentException,LogicException,Exception\n");
    }
    // A known class without parents gives an empty array; false is kept for an unknown class.
    EXPECT_TRUE(values_of(tavun_fn_class_parents(tavun_new_stdclass())).empty());
    EXPECT_EQ(values_of(tavun_fn_class_parents(str("NotFound"))),
              (std::vector<std::string>{"Repo\\Missing", "RuntimeException", "Exception"}));
    // Only the interface named in the class's own lines appears: the extends entry is filtered
    // out, and Traversable is not added although the instance test accepts it.
    EXPECT_EQ(pairs_of(tavun_fn_class_implements(make(BASE, 3, "App\\Base"))),
              std::vector<std::string>{"IteratorAggregate=IteratorAggregate"});
    EXPECT_TRUE(values_of(tavun_fn_class_uses(leaf)).empty());
    {
        // Departure from PHP: built-in classes are not in the class table, so
        // the string Exception is an unknown class here (PHP answers []).
        DiagCapture diags;
        EXPECT_EQ(tavun_fn_class_parents(str("\\Exception")).tag, TAVUN_T_BOOL);
        EXPECT_EQ(type_code(tavun_fn_class_implements(str("Nope"))), TAVUN_T_BOOL);
        EXPECT_EQ(type_code(tavun_fn_class_uses(value::integer(4))), TAVUN_T_BOOL);  // silently false
        // Three calls gave false but only two left a message, since the integer argument adds
        // none. The leading backslash of \Exception is gone from the text.
        EXPECT_EQ(diags.messages(),
                  (std::vector<std::string>{"class_parents(): Class Exception does not exist and could not be loaded",
                                            "class_implements(): Class Nope does not exist and could not be loaded"}));
        auto php2 = php_run("class_implements('Nope');");
        if (php2) {
            EXPECT_EQ(php_diag_messages(*php2)[0], diags.messages()[1]);
        }
    }
    EXPECT_EQ(text(tavun_fn_get_parent_class(leaf)), "App\\Base");
    // Built-in names do resolve here, in contrast to class_parents above; Exception has no parent
    // class and so gives false.
    EXPECT_EQ(text(tavun_fn_get_parent_class(str("RuntimeException"))), "Exception");
    EXPECT_EQ(type_code(tavun_fn_get_parent_class(str("Exception"))), TAVUN_T_BOOL);
}

TEST_F(Introspect, DeclaredClassesInIdOrder) {
    std::vector<std::string> classes = values_of(tavun_fn_get_declared_classes());
    std::vector<std::string> ifaces = values_of(tavun_fn_get_declared_interfaces());
    // A name that is not in the list gets the position one past the last element, so a missing
    // left-hand class fails the comparison.
    auto pos = [&](const char* n) { return std::find(classes.begin(), classes.end(), n) - classes.begin(); };
    EXPECT_LT(pos("App\\Base"), pos("App\\Leaf"));
    EXPECT_LT(pos("App\\Leaf"), pos("Strung"));
    EXPECT_EQ(std::count(classes.begin(), classes.end(), "Iface"), 0);
    EXPECT_EQ(std::count(ifaces.begin(), ifaces.end(), "Iface"), 1);
}

TEST_F(Introspect, Methods) {
    // __tavun_cast has the lowest address but is left out of the list, and method_exists denies it
    // too.
    EXPECT_EQ(values_of(tavun_fn_get_class_methods(str("strung"))),
              (std::vector<std::string>{"__construct", "__toString", "alpha", "zeta"}));
    EXPECT_EQ(values_of(tavun_fn_get_class_methods(str("sqlite3"))).size(), 10u);
    // The index ties this check to the order of the built-in method list, so a method inserted
    // ahead of it moves the expected name.
    EXPECT_EQ(values_of(tavun_fn_get_class_methods(str("Tavun\\UI\\App")))[3], "invokeOnMain");
    // An unknown class name gives an empty list, while a value that is neither object nor string
    // raises an error.
    EXPECT_TRUE(values_of(tavun_fn_get_class_methods(str("Unknown"))).empty());
    EXPECT_EQ(raised([] { tavun_fn_get_class_methods(value::integer(1)); }),
              "get_class_methods(): Argument #1 ($object_or_class) must be an object or a valid class name, int given");
    EXPECT_EQ(tavun_fn_method_exists(str("Strung"), str("ALPHA")).payload, 1u);
    EXPECT_EQ(tavun_fn_method_exists(str("Strung"), str("__tavun_cast")).payload, 0u);
    // Exception methods are found for built-in exception classes and for compiled ones that
    // descend from them, such as NotFound; Strung has no such ancestor, so getMessage is denied
    // there.
    EXPECT_EQ(tavun_fn_method_exists(str("LengthException"), str("GETMESSAGE")).payload, 1u);
    EXPECT_EQ(tavun_fn_method_exists(make(NOTFOUND, 0, "NotFound"), str("getTraceAsString")).payload, 1u);
    EXPECT_EQ(tavun_fn_method_exists(str("Strung"), str("getMessage")).payload, 0u);
    EXPECT_EQ(raised([] { tavun_fn_method_exists(value::null(), str("x")); }),
              "method_exists(): Argument #1 ($object_or_class) must be of type object|string, null given");
}

TEST_F(Introspect, PropertiesAndVars) {
    Rooted b = make(BASE, 3, "App\\Base");
    // Slots follow the order of the property list: 0 is pub, 1 is prot, 2 is priv. Slot 1 stays
    // unset and shows as an empty value below.
    objects::set_prop(b, 0, value::integer(1));
    objects::set_prop(b, 2, value::integer(3));
    // An absent second argument gives the view from outside the class, public properties only;
    // true gives the view from inside, with all three.
    EXPECT_EQ(pairs_of(tavun_fn_get_object_vars(b, value::absent())), std::vector<std::string>{"pub=1"});
    EXPECT_EQ(pairs_of(tavun_fn_get_object_vars(b, value::boolean(true))),
              (std::vector<std::string>{"pub=1", "prot=", "priv=3"}));
    // There is no instance to read, so the values are empty; protected and private names are
    // listed as well.
    EXPECT_EQ(pairs_of(tavun_fn_get_class_vars(str("app\\leaf"))), (std::vector<std::string>{"pub=", "prot=", "priv="}));
    EXPECT_EQ(type_code(tavun_fn_get_class_vars(str("stdClass"))), TAVUN_T_BOOL);
    EXPECT_EQ(tavun_fn_property_exists(str("App\\Base"), str("priv")).payload, 1u);
    // Property names are case-sensitive, whereas method names are not.
    EXPECT_EQ(tavun_fn_property_exists(str("App\\Base"), str("PRIV")).payload, 0u);
    Rooted s = tavun_new_stdclass();
    objects::set_named(s, "dyn", value::integer(1));
    EXPECT_EQ(tavun_fn_property_exists(s, str("dyn")).payload, 1u);
    // A property added at run time belongs to that one object, so asking by class name does not
    // find it.
    EXPECT_EQ(tavun_fn_property_exists(str("stdClass"), str("dyn")).payload, 0u);
    EXPECT_EQ(raised([] { tavun_fn_get_object_vars(value::integer(2), value::absent()); }),
              "get_object_vars(): Argument #1 ($object) must be of type object, int given");
    EXPECT_EQ(raised([] { tavun_fn_get_class(str("x")); }),
              "get_class(): Argument #1 ($object) must be of type object, string given");
    // The object was created with a leading backslash in its name, and get_class drops it.
    EXPECT_EQ(text(tavun_fn_get_class(make(LEAF, 3, "\\App\\Leaf"))), "App\\Leaf");
}

TEST_F(Introspect, IsAAndIsSubclassOf) {
    Rooted leaf = make(LEAF, 3, "App\\Leaf");
    // With a string as subject, is_a needs its third argument to be true, but is_subclass_of
    // accepts the string unless that argument is false.
    EXPECT_EQ(tavun_fn_is_a(str("App\\Leaf"), str("App\\Base"), value::absent()).payload, 0u);
    EXPECT_EQ(tavun_fn_is_a(str("App\\Leaf"), str("App\\Base"), value::boolean(true)).payload, 1u);
    EXPECT_EQ(tavun_fn_is_a(leaf, str("Exception"), value::absent()).payload, 1u);
    // A class is not a subclass of itself, even when spelled in another case.
    EXPECT_EQ(tavun_fn_is_subclass_of(leaf, str("\\app\\leaf"), value::absent()).payload, 0u);
    EXPECT_EQ(tavun_fn_is_subclass_of(leaf, str("App\\Base"), value::absent()).payload, 1u);
    EXPECT_EQ(tavun_fn_is_subclass_of(str("App\\Leaf"), str("App\\Base"), value::absent()).payload, 1u);
    EXPECT_EQ(tavun_fn_is_subclass_of(str("App\\Leaf"), str("App\\Base"), value::boolean(false)).payload, 0u);
    EXPECT_EQ(tavun_fn_is_object(leaf).payload, 1u);
    EXPECT_EQ(tavun_fn_is_object(str("x")).payload, 0u);
}

TEST_F(Introspect, EnumCase) {
    Rooted hearts = make(SUIT, 2, "Suit");
    // Slot 0 holds the case name and slot 1 the backing value, matching the +name and +value lines
    // of the registration.
    objects::set_prop(hearts, 0, str("Hearts"));
    objects::set_prop(hearts, 1, str("H"));
    auto e = objects::enum_case(hearts);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->class_name, "Suit");
    EXPECT_EQ(e->case_name, "Hearts");
    ASSERT_TRUE(e->has_value);
    EXPECT_EQ(text(e->value), "H");
    // Strung does not list UnitEnum, so there is no case to describe.
    EXPECT_FALSE(objects::enum_case(make(STRUNG, 0, "Strung")));
}

}  // namespace
