// Loaded on demand when the area opens; its subsystem is not built yet.
import { NotBuilt } from "../NotBuilt";

export default function EditWorkspace() {
  return <NotBuilt area="edit" />;
}
