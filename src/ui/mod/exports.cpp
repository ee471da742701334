// The exported entries that run the UI: run and tick, the main-thread
// queue, async work and the headless switch. Each converts its arguments
// by the UI rules and raises, at its own boundary, what a callback threw
// while capture is not active.
#include "errors/errors.h"
#include "ui/anim/anim.h"
#include "ui/api/args.h"
#include "ui/mod/queue.h"
#include "ui/mod/run.h"
#include "value/pval.h"

using namespace tavun;

extern "C" {

TAVUN_API Pval ui_app_run(Pval window) {
    return errors::boundary([&] {
        ui::run::app_run(ui::api::entry_int(window));
        return value::integer(0);
    });
}
TAVUN_API Pval tavun_ui_app_run(Pval window) { return ui_app_run(window); }

TAVUN_API Pval ui_tick(Pval, Pval ms) {
    return errors::boundary([&] {
        int64_t v = ui::api::entry_int(ms);
        ui::anim::advance(v > 0 ? static_cast<uint64_t>(v) : 0);
        return value::null();
    });
}

TAVUN_API Pval ui_drain_main_queue(void) {
    return errors::boundary([&] { return value::integer(ui::queue::drain()); });
}
TAVUN_API Pval tavun_ui_drain_main_queue(void) { return ui_drain_main_queue(); }

TAVUN_API Pval ui_invoke_on_main_with_arg(Pval callable, Pval argument) {
    return errors::boundary([&] { return value::boolean(ui::queue::post(callable, argument)); });
}
TAVUN_API Pval tavun_ui_invoke_on_main_with_arg(Pval callable, Pval argument) {
    return ui_invoke_on_main_with_arg(callable, argument);
}
TAVUN_API Pval ui_invoke_on_main(Pval callable) { return ui_invoke_on_main_with_arg(callable, value::null()); }
TAVUN_API Pval tavun_ui_invoke_on_main(Pval callable) { return ui_invoke_on_main(callable); }

TAVUN_API Pval ui_async(Pval work, Pval done) {
    return errors::boundary([&] {
        ui::queue::async(work, done);
        return value::boolean(true);
    });
}
TAVUN_API Pval tavun_ui_async(Pval work, Pval done) { return ui_async(work, done); }

TAVUN_API Pval ui_set_headless(Pval flag) {
    return errors::boundary([&] {
        bool off = type_code(flag) == TAVUN_T_INT && flag.payload == 0;
        ui::run::set_headless(!off);
        return value::null();
    });
}
TAVUN_API Pval tavun_ui_set_headless(Pval flag) { return ui_set_headless(flag); }

}  // extern "C"
