// market.h - the market side of the client (client/market): the
// application list loader of the home page, which builds the load status
// row, fetches the list through the page's callable, hands it to the
// page's renderer and re-renders on every change of the search text once
// loaded.
//
// Hand-compiled code on the support layer over tavun.h, as client/app.
//
// Classes:
//   50 Halvex\Client\Controller\ApplicationListLoader      10 private properties; __construct, load
//   5  Halvex\Client\Controller\MarketSubmissionController 16 private properties; __construct, drawImages,
//                                                           pick, send, write (market_submission.cpp)
//
// Every callback a loader hands out asks the page's current() first: a
// loader of a page that is no longer shown changes nothing.
#pragma once

#include <cstdint>
#include <span>

#include "app.h"
#include "compiled.h"

namespace halvex::market {

constexpr uint32_t APPLICATION_LIST_LOADER_CLASS = 50;

enum LoaderSlot : uint32_t {
    LOADER_ROW, LOADER_PARENT, LOADER_STATUS, LOADER_RETRY, LOADER_SEARCH, LOADER_FETCH, LOADER_RENDER,
    LOADER_CURRENT, LOADER_LOADING, LOADER_LOADED, LOADER_SLOTS
};

// ---- Halvex\Client\Controller\MarketSubmissionController ----

constexpr uint32_t MARKET_SUBMISSION_CLASS = 5;

enum SubmissionSlot : uint32_t {
    MS_DATA, MS_IMAGES, MS_CONFIG, MS_REQUEST, MS_FLASH, MS_REFRESH, MS_CURRENT, MS_DESCRIPTION, MS_PREVIEWS,
    MS_SUBMIT, MS_ADD, MS_CONSENT, MS_BUSY, MS_UPLOADING, MS_PICKING, MS_KEYS, MS_SLOTS
};

Pval submission_initialize(Pval self);
// __construct(page, config, data, request, flash, refresh, back, current):
// builds the page into `page` from the market-listing reply `data`.
Pval submission_construct(Pval self, Pval page, Pval config, Pval data, Pval request, Pval flash, Pval refresh,
                          Pval back, Pval current);
Pval submission_draw_images(Pval self);
Pval submission_pick(Pval self);
Pval submission_send(Pval self);
// write(suffix, body): one listing write ("" submits, "/withdraw"
// withdraws) under the key kept for its fingerprint.
Pval submission_write(Pval self, Pval suffix, Pval body);
// The class and its handlers (register_market_classes calls it).
void register_market_submission();

// ---- Halvex\Client\Controller\ApplicationListLoader ----

constexpr const char* LOADING_TEXT = "正在加载应用…";
constexpr const char* FAILED_TEXT = "应用加载失败，请重试";

Pval loader_initialize(Pval self);
Pval loader_construct(Pval self, Pval parent, Pval search, Pval fetch, Pval render, Pval current);
Pval loader_load(Pval self);
// A new loader (its constructor run, so the first load has started).
Pval loader_new(Pval parent, Pval search, Pval fetch, Pval render, Pval current);

std::span<const halvex::app::ClassRow> market_classes();
void register_market_classes();

}  // namespace halvex::market
