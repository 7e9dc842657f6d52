import { NotBuilt } from "../ui/NotBuilt";

/** The Manage area: task views, projects, task editing, pomodoro and backups. */
export function ManageArea() {
  return <NotBuilt area="manage" />;
}
