#pragma once
// The download step after a page: the page's links to files worth keeping, downloaded into the
// run's downloads folder and recorded.

#include <string>

#include "http_client.h"
#include "run_context.h"
#include "run_setup.h"

namespace skimrook {

// The download step after the page whose final URL is `page_url`, when the live "Download
// scrapeable files" box is on (read now). Reads the live "Same domain only" box and the
// configuration's extensions as the step needs them. Each file goes into the record's files, each
// failure into its errors, each attempt into the Live Log; never throws.
void download_after_page(RunContext& ctx, RunSetup& setup, HttpClient& client, const std::string& page_url);

}  // namespace skimrook
