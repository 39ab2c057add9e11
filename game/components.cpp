/*
 * Fills the engine's component registry with the game's classes, one template call for each,
 * covering the solo board, screens, advertising, online services and the match. The web
 * application's main passes this function to the WebGame constructor and starts the first screen
 * only afterwards.
 */
#include "game/components.h"

#include "board/solo_board.h"
#include "online_board/online_board.h"
#include "screens/ana_ekran_sc.h"
#include "screens/count_time_timer.h"
#include "screens/game_play.h"
#include "services/reklam.h"
#include "screens/result.h"
#include "board/zaman_goster_c.h"
#include "services/auth_manager.h"
#include "services/db_manager.h"
#include "services/lobby.h"
#include "services/match_session.h"
#include "services/room_data.h"
#include "services/transaction.h"
#include "services/user_data.h"

namespace salvo {

void RegisterGameComponents(ComponentRegistry& registry) {
  // Solo board.
  registry.Register<CreateFieldsTek>();
  registry.Register<TileStatsTek>();
  // Screens.
  registry.Register<AnaEkranSc>();
  registry.Register<GameManager>();
  registry.Register<ScreenLink>();
  registry.Register<ZamanGosterC>();
  // Advertising.
  registry.Register<ReklamSc>();
  registry.Register<ReklamScBanner>();
  // Online services.
  registry.Register<AuthManager>();
  registry.Register<DBManager>();
  registry.Register<UserData>();
  registry.Register<RoomData>();
  registry.Register<Login>();
  registry.Register<Signup>();
  registry.Register<Lobby>();
  registry.Register<InviteManager>();
  registry.Register<Transaction>();
  // The match.
  registry.Register<MatchSession>();
  // Registration goes by exact type, so the guest's classes (those ending in B, such as
  // CreateFieldsB) need lines of their own beside their counterparts; registering one of a pair
  // does not cover the other.
  registry.Register<CreateFields>();
  registry.Register<TileStats>();
  registry.Register<CreateFieldsB>();
  registry.Register<TileStatsB>();
  registry.Register<GamePlay>();
  registry.Register<GamePlayB>();
  registry.Register<CountTimeTimer>();
  registry.Register<CountTimeTimerB>();
  registry.Register<Result>();
}

}  // namespace salvo
