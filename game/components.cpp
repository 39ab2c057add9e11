#include "game/components.h"

#include "board/solo_board.h"
#include "screens/ana_ekran_sc.h"
#include "screens/reklam.h"
#include "screens/zaman_goster_c.h"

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
}

}  // namespace salvo
