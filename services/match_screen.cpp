/*
 * Finds the current match controller through the match session, giving nullptr unless it plays the
 * side asked for.
 */
#include "services/match_screen.h"

#include "services/match_session.h"

namespace salvo {

MatchController* FindMatchController(Engine& engine, bool host) {
  MatchSession* session = MatchSession::Instance(engine);
  MatchController* m = session ? session->view() : nullptr;
  return m && m->host() == host ? m : nullptr;
}

}  // namespace salvo
