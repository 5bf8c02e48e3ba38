#pragma once
// The clipboard history's page commands: the list, copying an item again, and
// clearing the history.
namespace zelto::app {

struct App;

void register_clip_commands(App& app);

}  // namespace zelto::app
