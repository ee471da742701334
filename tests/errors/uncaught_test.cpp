// The end paths, each in a child process: the uncaught-exception report's
// exact bytes and status, release mode, the exception handler, the shutdown
// queue.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "binding.h"
#include "child.h"
#include "scripts.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "objects/object.h"
#include "value/pval.h"

using namespace tavun;
using namespace test_scripts;

namespace {
// Same lookup as test_guard, but a script that sets its flag does not hand the flag back. Its
// return value is the thrown value and is raised from here, so control never reaches the return
// below. An id missing from the map makes at() throw std::out_of_range, so scripts must be
// registered before they are invoked.
Pval test_invoke(Pval callable, const Pval* args, uint32_t count) {
    bool t = false;
    Pval r = scripts().at(value::int_of(callable))(args, count, &t);
    if (t) errors::raise(r);
    return r;
}

void setup_script() {
    testbind::install();
    diag::set_call_guard(test_guard);
    diag::set_invoker(test_invoke);
    tavun_restore_call_stack_depth(0);
    tavun_push_call_frame(nullptr, 0, "/srv/app/index.php", 18, 1);
}

TEST(Uncaught, ReportBytesAndStatus) {
    ChildResult r = run_child([] {
        setup_script();
        std::printf("partial output");  // flushed before the report
        tavun_update_current_line(9);
        tavun_push_call_frame("Order::submit", 13, "/srv/app/order.php", 18, 30);
        tavun_update_current_line(12);
        Pval e = tavun_new_builtin_exception("RuntimeException", 16, value::from_str("boom"), value::null());
        testbind::throw_value(e);
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "partial output");
    EXPECT_EQ(r.err,
              "PHP Fatal error:  Uncaught RuntimeException: boom in /srv/app/order.php:12\n"
              "Stack trace:\n"
              "#0 /srv/app/order.php(12): Order::submit()\n"
              "#1 {main}\n");
}

TEST(Uncaught, RuntimeRaiseWithoutATryFrame) {
    // errors::raise with no try frame ends in the report too; the trace is
    // the one taken when the exception was made.
    ChildResult r = run_child([] {
        setup_script();
        tavun_update_current_line(4);
        // No TAVUN_TRY encloses this call, so the raise has no frame to jump to and the process
        // ends with status 255 instead of returning from boundary.
        errors::boundary([] { errors::throw_error("ValueError", "bad value"); });
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err,
              "PHP Fatal error:  Uncaught ValueError: bad value in /srv/app/index.php:4\n"
              "Stack trace:\n#0 {main}\n");
}

TEST(Uncaught, StringsAndValuesWithoutTrace) {
    // A string is reported as an Exception with itself as message, the
    // position and the frames live.
    ChildResult r = run_child([] {
        setup_script();
        tavun_update_current_line(3);
        tavun_push_call_frame("f", 1, "/srv/app/f.php", 14, 7);
        errors::raise(value::from_str("plain string"));
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err,
              "PHP Fatal error:  Uncaught Exception: plain string in /srv/app/f.php:7\n"
              "Stack trace:\n#0 /srv/app/f.php(7): f()\n#1 {main}\n");

    // No frames at all: "#0 {main}".
    r = run_child([] {
        // Skips setup_script on purpose, since that would push a frame. The position comes from
        // tavun_update_current_file and the line update alone, and the report can still name
        // main.php:1.
        testbind::install();
        tavun_restore_call_stack_depth(0);
        tavun_update_current_file("main.php", 8);
        tavun_update_current_line(1);
        // An integer supplies no message, so the text between "Exception: " and " in" is empty.
        // That is the reason for the two adjacent spaces in the expected line.
        errors::raise(value::integer(5));
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, "PHP Fatal error:  Uncaught Exception:  in main.php:1\nStack trace:\n#0 {main}\n");

    // An object of a compiled class whose trace slot is empty: its own file
    // and line, the live frames.
    r = run_child([] {
        setup_script();
        tavun_update_current_line(8);
        Pval obj = objects::new_object_named(7, 5, "App\\PaymentFailed");
        // Slots 0, 2 and 3 supply the message, file and line of the report. The live position is
        // index.php:8, so seeing pay.php:55 proves that the object's own slots win over the
        // current frame.
        objects::object_block(obj)->slots[0] = value::from_str("declined");
        objects::object_block(obj)->slots[2] = value::from_str("/srv/app/pay.php");
        objects::object_block(obj)->slots[3] = value::integer(55);
        errors::raise(obj);
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err,
              "PHP Fatal error:  Uncaught App\\PaymentFailed: declined in /srv/app/pay.php:55\n"
              "Stack trace:\n#0 {main}\n");
}

TEST(Uncaught, MatchesPhpCliFirstLines) {
    TAVUN_REQUIRE_PHP();
    // PHP writes the same first line and "Stack trace:" for an exception
    // thrown at the top level (then "#0 {main}" and a "thrown in" line, which
    // this runtime does not print: a deliberate departure).
    // A folder of this run's own: two runs side by side (two build folders)
    // must not rewrite each other's script while PHP reads it.
    std::string tmpl = ::testing::TempDir() + "tavun_uncaught_oracle_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer,
    // and tmpl holds the real folder name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    std::string file = dir + "/t.php";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("<?php\n\n\nthrow new RuntimeException('boom');\n", f);
    std::fclose(f);
    // The order of the redirections matters: stderr is first pointed at the pipe, then stdout
    // alone is sent to /dev/null. The other way round, both would be discarded and nothing could
    // be read. The two settings keep the error off stdout and send it to the log, which the
    // command line PHP writes to stderr.
    FILE* p = popen(("php -d display_errors=0 -d log_errors=1 " + file + " 2>&1 >/dev/null")
                        .c_str(),
                    "r");
    // Read before pclose, which closes the stream and its descriptor and waits for PHP to end.
    std::string php_err = read_all(fileno(p));
    int status = pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 255);
    ChildResult r = run_child([file] {
        testbind::install();
        tavun_restore_call_stack_depth(0);
        tavun_push_call_frame(nullptr, 0, file.c_str(), file.size(), 4);
        testbind::throw_value(tavun_new_builtin_exception("RuntimeException", 16, value::from_str("boom"), value::null()));
    });
    std::string first = "PHP Fatal error:  Uncaught RuntimeException: boom in " + file + ":4\nStack trace:\n#0 {main}\n";
    EXPECT_EQ(r.err, first);
    // The runtime's report must match in full, PHP's only over this length, because PHP goes on
    // with its "thrown in" line.
    EXPECT_EQ(php_err.substr(0, first.size()), first);
    // The script goes first because rmdir removes only an empty folder. Failed EXPECT checks above
    // do not leave the test, so the clean-up still runs after them.
    std::remove(file.c_str());
    ::rmdir(dir.c_str());
}

TEST(Uncaught, OutputBuffersEndBeforeTheReport) {
    ChildResult r = run_child([] {
        setup_script();
        tavun_echo(value::from_str("before;"));
        tavun_fn_ob_start(value::null());
        tavun_echo(value::from_str("buffered;"));
        // A second buffer inside the first, and neither is closed by the script. The inner text
        // must pass out through the outer buffer to give "before;buffered;inner;" in the order
        // written.
        tavun_fn_ob_start(value::null());
        tavun_echo(value::from_str("inner;"));
        testbind::throw_value(value::from_str("x"));
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "before;buffered;inner;");
    // rfind with position 0 can match only at the start, so this is a prefix test. The position
    // and trace after " in " are left unchecked here.
    EXPECT_EQ(r.err.rfind("PHP Fatal error:  Uncaught Exception: x in ", 0), 0u) << r.err;
}

TEST(Shutdown, OrderlyEndRunsFunctionsThenEndsBuffers) {
    ChildResult r = run_child([] {
        setup_script();
        scripts()[2] = [](const Pval*, uint32_t, bool*) {
            tavun_echo(value::from_str("from shutdown;"));
            return value::null();
        };
        Pval b = value::integer(2);
        tavun_fn_register_shutdown_function(&b, 1);
        tavun_fn_ob_start(value::null());
        tavun_echo(value::from_str("buffered;"));
        tavun_shutdown();
        // Status 3 marks a step that went wrong in these children. It differs from both 0 and 255,
        // so it cannot pass for an expected end.
        if (value::int_of(tavun_fn_ob_get_level()) != 0) std::_Exit(3);
        std::_Exit(0);  // no flush of our own: tavun_shutdown flushed
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "buffered;from shutdown;");
}

TEST(Uncaught, ReleaseModeLine) {
    ChildResult r = run_child([] {
        setup_script();
        tavun_enable_release_diagnostics();
        testbind::throw_value(tavun_new_exception(value::from_str("secret detail"), value::integer(0)));
    });
    EXPECT_EQ(r.exit_status, 255);
    // The comparison is exact, so it also proves that neither the message "secret detail" nor a
    // file, line or trace reaches stderr. The exit status stays 255.
    EXPECT_EQ(r.err, "应用运行出错，请重新打开。（runtime.uncaught）\n");
}

TEST(Uncaught, ExceptionHandlerRunsThenShutdownNoReport) {
    ChildResult r = run_child([] {
        setup_script();
        // The handler receives one argument, the exception itself. Having a handler replaces the
        // report, hence the empty stderr, but does not rescue the process: the shutdown queue
        // still runs and the status is still 255.
        scripts()[1] = [](const Pval* a, uint32_t n, bool*) {
            std::printf("handler(%u):%s\n", n, value::to_string_lossy(tavun_exception_get_message(a[0])).c_str());
            return value::null();
        };
        scripts()[2] = [](const Pval*, uint32_t, bool*) {
            std::printf("shutdown\n");
            return value::null();
        };
        Pval prev = tavun_fn_set_exception_handler(value::integer(1));
        if (type_code(prev) != TAVUN_T_NULL) std::_Exit(3);
        Pval fn = value::integer(2);
        tavun_fn_register_shutdown_function(&fn, 1);
        testbind::throw_value(tavun_new_exception(value::from_str("caught by handler"), value::integer(0)));
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "handler(1):caught by handler\nshutdown\n");
    EXPECT_EQ(r.err, "");
}

TEST(Uncaught, HandlerThatThrowsComesBackWithoutIt) {
    ChildResult r = run_child([] {
        setup_script();
        // The exception thrown here must be reported with the handler no longer in place. Were it
        // still installed, it would be called for its own exception again and again.
        scripts()[1] = [](const Pval*, uint32_t, bool* threw) {
            *threw = true;
            return tavun_new_exception(value::from_str("from handler"), value::integer(0));
        };
        tavun_fn_set_exception_handler(value::integer(1));
        testbind::throw_value(tavun_new_exception(value::from_str("first"), value::integer(0)));
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "PHP Fatal error:  Uncaught Exception: from handler in /srv/app/index.php:1");
}

TEST(Shutdown, QueueOrderArgumentsAndRegistrationDuringTheRun) {
    ChildResult r = run_child([] {
        setup_script();
        scripts()[1] = [](const Pval* a, uint32_t n, bool*) {  // A registers C
            std::printf("A(%u,%s)\n", n, n ? value::to_string_lossy(a[0]).c_str() : "");
            // Registered while the queue is running, C goes behind B, which was already waiting.
            // The same tavun_shutdown call still reaches it, giving A, B, C before "after".
            Pval c = value::integer(3);
            tavun_fn_register_shutdown_function(&c, 1);
            return value::null();
        };
        scripts()[2] = [](const Pval*, uint32_t, bool*) {
            std::printf("B\n");
            return value::null();
        };
        scripts()[3] = [](const Pval*, uint32_t, bool*) {
            std::printf("C\n");
            return value::null();
        };
        Pval a[] = {value::integer(1), value::from_str("arg")};
        // The count includes the callable in the first element: 2 here means one argument for the
        // script, so A prints n as 1.
        tavun_fn_register_shutdown_function(a, 2);
        Pval b = value::integer(2);
        tavun_fn_register_shutdown_function(&b, 1);
        tavun_shutdown();
        std::printf("after\n");
        tavun_shutdown();  // the queue emptied as it ran
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "A(1,arg)\nB\nC\nafter\n");
}

TEST(Shutdown, UncaughtRunsTheQueueBeforeTheReport) {
    ChildResult r = run_child([] {
        setup_script();
        scripts()[2] = [](const Pval*, uint32_t, bool*) {
            std::printf("shutdown ran\n");
            return value::null();
        };
        Pval b = value::integer(2);
        tavun_fn_register_shutdown_function(&b, 1);
        // With no exception handler set, the queue runs and the report is written as well, unlike
        // the handler case above where stderr stays empty.
        testbind::throw_value(value::from_str("x"));
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "shutdown ran\n");
    EXPECT_EQ(r.err.rfind("PHP Fatal error:  Uncaught Exception: x in ", 0), 0u) << r.err;
}

TEST(Shutdown, ThrowingFunctionStopsTheRunAndPropagates) {
    ChildResult r = run_child([] {
        setup_script();
        scripts()[1] = [](const Pval*, uint32_t, bool* threw) {
            *threw = true;
            return value::from_str("shutdown threw");
        };
        scripts()[2] = [](const Pval*, uint32_t, bool*) {
            std::printf("second\n");
            return value::null();
        };
        Pval a = value::integer(1), b = value::integer(2);
        tavun_fn_register_shutdown_function(&a, 1);
        tavun_fn_register_shutdown_function(&b, 1);
        // The throw from the shutdown function needs a frame to land in. Without one it would end
        // the child with the uncaught report and the second tavun_shutdown would never run.
        TAVUN_TRY(f) {
            tavun_shutdown();
            std::_Exit(3);
        }
        TAVUN_CATCH(f, v) {
            std::printf("caught %s\n", value::to_string_lossy(v).c_str());
        }
        // The throwing function left the queue before it ran, so this call runs only the second
        // one. Had it stayed, it would throw again here, outside any try frame, and the status
        // would be 255 instead of 0.
        tavun_shutdown();  // the rest stayed queued
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "caught shutdown threw\nsecond\n");
}

TEST(Shutdown, RegisterWithoutArgumentsIsAnArgumentCountError) {
    testbind::install();
    // This test runs in the test process itself, so the frame is essential: an uncaught raise
    // would end the whole test program.
    TAVUN_TRY(f) {
        tavun_fn_register_shutdown_function(nullptr, 0);
        ADD_FAILURE();
    }
    TAVUN_CATCH(f, v) {
        EXPECT_EQ(objects::class_name_of(v), "ArgumentCountError");
        EXPECT_EQ(value::to_string_lossy(tavun_exception_get_message(v)),
                  "register_shutdown_function() expects at least 1 argument, 0 given");
    }
}

TEST(Shutdown, ExceptionHandlerSlot) {
    // Each call returns the handler it replaces, so the expected values trail the set ones by one
    // step: null, 4, 5, null. The first null relies on the slot being empty in the test process;
    // the other tests here set handlers only inside children.
    EXPECT_EQ(type_code(tavun_fn_set_exception_handler(value::integer(4))), TAVUN_T_NULL);
    EXPECT_EQ(value::int_of(tavun_fn_set_exception_handler(value::integer(5))), 4);
    EXPECT_EQ(value::int_of(tavun_fn_set_exception_handler(value::null())), 5);  // clears
    EXPECT_EQ(type_code(tavun_fn_set_exception_handler(value::absent())), TAVUN_T_NULL);
    Pval r = tavun_fn_restore_exception_handler();
    // Restoring returns true even though no handler is left to bring back.
    EXPECT_EQ(type_code(r), TAVUN_T_BOOL);
    EXPECT_EQ(r.payload, 1u);
}

TEST(Uncaught, ServingWorkerSkipsHandlerAndShutdown) {
    ChildResult r = run_child([] {
        setup_script();
        scripts()[1] = [](const Pval*, uint32_t, bool*) {
            std::printf("must not run\n");
            return value::null();
        };
        tavun_fn_set_exception_handler(value::integer(1));
        tavun_fn_register_shutdown_function(&(const Pval&)value::integer(1), 1);
        // Set after both registrations, so it is the flag that suppresses them and not an empty
        // slot or queue. Script 1 serves as both handler and shutdown function, so one check for
        // empty output covers the two.
        errors::set_serving_request(true);
        testbind::throw_value(value::from_str("request failed"));
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "PHP Fatal error:  Uncaught Exception: request failed in /srv/app/index.php:1");
}

TEST(UserError, OnAServingWorkerEndsTheRequestNotTheProcess) {
    // The request's code sees an Error thrown at the trigger_error call; the
    // worker (here: the enclosing try frame) goes on.
    ChildResult r = run_child([] {
        setup_script();
        errors::set_serving_request(true);
        TAVUN_TRY(f) {
            // The "Fatal error" line still goes to stderr at this point, even though the request
            // then gets a catchable Error with the same message. Status 3 below would show that
            // the call returned normally.
            tavun_fn_trigger_error(value::from_str("stop here"), value::integer(256));
            std::_Exit(3);
        }
        TAVUN_CATCH(f, v) {
            std::printf("%s: %s\n", objects::class_name_of(v).c_str(),
                        value::to_string_lossy(tavun_exception_get_message(v)).c_str());
        }
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "Error: stop here\n");
    EXPECT_EQ(r.err, "Fatal error: stop here\n");
}

TEST(UserError, WithoutHandlerRunsShutdownAndExits255) {
    ChildResult r = run_child([] {
        setup_script();
        scripts()[2] = [](const Pval*, uint32_t, bool*) {
            std::printf("shutdown\n");
            return value::null();
        };
        Pval b = value::integer(2);
        tavun_fn_register_shutdown_function(&b, 1);
        // Outside a serving worker the same level ends the process from within this call, after
        // the shutdown queue. The exact stderr text shows that it does not pass through the
        // uncaught report: no "PHP" prefix and no stack trace.
        tavun_fn_trigger_error(value::from_str("fatal"), value::integer(256));
        std::_Exit(3);
    });
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "shutdown\n");
    EXPECT_EQ(r.err, "Fatal error: fatal\n");
}

}  // namespace
