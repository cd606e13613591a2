#include "paths/paths.hpp"
#include "policy/policy.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"

namespace zelm::shell {

void register_policy_commands(CommandTable& table) {
  table.add("loadPolicy", {Mode::read, [](AppState& state, const Args&) -> CommandResult {
                             auto read = policy::read_policy(state.data_folder);
                             if (!read) return std::unexpected(to_core_error(read.error()));
                             if (!*read) return ok_null();
                             return policy::policy_to_json(**read);
                           }});

  table.add("savePolicy", {Mode::synchronous, [](AppState& state, const Args& args) -> CommandResult {
                             auto raw = args.required("policy");
                             if (!raw) return std::unexpected(raw.error());
                             // A malformed record is the caller's mistake, refused before anything is
                             // written.
                             auto decoded = policy::policy_from_json(raw->get());
                             if (!decoded) return std::unexpected(args.reject("policy", decoded.error()));
                             auto saved = policy::write_policy(state.data_folder, *decoded);
                             if (!saved) return std::unexpected(to_core_error(saved.error()));
                             // Workers that wait for the limits follow the new ones at once.
                             state.keeper.policy_saved(*decoded);
                             return ok_text(paths::display(*saved));
                           }});
}

}  // namespace zelm::shell
