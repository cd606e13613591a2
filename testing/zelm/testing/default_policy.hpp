#pragma once

// The documented file form of the default policy, byte for byte: what a
// save of the defaults writes and what the readers must accept as such.

namespace zelm::testing {

inline constexpr const char* default_policy_file = R"({
  "enabled": false,
  "backend": "ollama",
  "ollamaModel": "lfm3",
  "ollamaHost": "http://127.0.0.1:11434",
  "vramBudgetMiB": 0,
  "modelStorageQuotaBytes": 0,
  "idleOnlyMinutes": 0,
  "activeHours": null,
  "autostart": false,
  "pauseOnBattery": true
})";

}  // namespace zelm::testing
