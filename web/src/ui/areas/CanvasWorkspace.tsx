// Loaded on demand when the area opens; its subsystem is not built yet.
import { NotBuilt } from "../NotBuilt";

export default function CanvasWorkspace() {
  return <NotBuilt area="canvas" />;
}
