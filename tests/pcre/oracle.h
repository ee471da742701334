// php-cli output of the regex tests: one block per case, ended by a "--"
// line.
#pragma once

#include <string>
#include <vector>

#include "support/php_cli.h"

namespace pcre_test {

// Splits php-cli's output at the "--" lines.
inline std::vector<std::string> php_blocks(const std::string& out) {
    std::vector<std::string> blocks(1);
    for (const std::string& line : tavun_test::lines(out)) {
        if (line == "--") {
            blocks.emplace_back();
            continue;
        }
        blocks.back() += line + "\n";
    }
    blocks.pop_back();
    return blocks;
}

}  // namespace pcre_test
