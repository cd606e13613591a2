// The owner's settings: the limits (loadPolicy, savePolicy) and the
// control-plane address (loadControlPlaneUrl, saveControlPlaneUrl).

#include <cstdio>

#include "error/try.hpp"
#include "keeper/autostart.hpp"
#include "keeper/control_plane.hpp"
#include "paths/paths.hpp"
#include "policy/policy.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"

namespace zelm::shell {

void register_policy_commands(CommandTable& table) {
  // A read-mode command: it answers the saved record without waiting behind the command lane.
  table.add("loadPolicy", {Mode::read, [](AppState& state, const Args&) -> CommandResult {
                             auto read = policy::read_policy(state.data_folder);
                             if (!read) return std::unexpected(to_core_error(read.error()));
                             // No saved policy yet answers null, while a failed read is a
                             // CoreError.
                             if (!*read) return ok_null();
                             return policy::policy_to_json(**read);
                           }});

  // Keys other than policy are ignored, as with every Args reader.
  table.add("savePolicy", {Mode::synchronous, [](AppState& state, const Args& args) -> CommandResult {
                             auto raw = ZELM_TRY(args.required("policy"));
                             // A malformed record is the caller's mistake, refused before anything is
                             // written.
                             auto decoded = policy::policy_from_json(raw.get());
                             // A policy that does not decode is a Rejection naming the policy
                             // argument, with the decoder's text as the reason.
                             if (!decoded) return std::unexpected(args.reject("policy", decoded.error()));
                             auto saved = policy::write_policy(state.data_folder, *decoded);
                             if (!saved) return std::unexpected(to_core_error(saved.error()));
                             // Workers that wait for the limits follow the new ones at once, and the
                             // sign-in entry follows the autostart wish.
                             state.contribution.policy_saved(*decoded);
                             // A failure to update the sign-in entry is only logged to stderr: the
                             // policy is already written, and the save still answers success.
                             if (auto kept = keeper::keep_autostart_in_step(state.data_folder); !kept)
                               std::fprintf(stderr, "[zelm] %s\n", kept.error().c_str());
                             // The answer is the saved file's path in display form.
                             return ok_text(paths::display(*saved));
                           }});

  table.add("loadControlPlaneUrl", {Mode::read, [](AppState& state, const Args&) -> CommandResult {
                                      auto url = keeper::load_control_plane_url(state.data_folder);
                                      if (!url) return std::unexpected(to_core_error(url.error()));
                                      return ok_text(*url);
                                    }});

  // Synchronous, like savePolicy, so it runs in order with other writes on the command lane.
  table.add("saveControlPlaneUrl",
            {Mode::synchronous, [](AppState& state, const Args& args) -> CommandResult {
               // A missing, null or non-string url is refused before anything is saved.
               auto text = ZELM_TRY(args.required_string("url"));
               auto url = keeper::save_control_plane_url(state.data_folder, text);
               if (!url) return std::unexpected(to_core_error(url.error()));
               // Answers the text that save_control_plane_url returns, not the raw url argument.
               return ok_text(*url);
             }});
}

}  // namespace zelm::shell
