// The chat terminal drawer's height while its top edge is dragged: it grows as the pointer
// moves up, up to the larger of where it started and the container less 160 px.

const drawerRoomAbove = 160;

export function draggedHeight(o: { startHeight: number; startY: number; y: number; containerHeight: number }): number {
  const max = Math.max(o.startHeight, o.containerHeight - drawerRoomAbove);
  return Math.min(max, o.startHeight + (o.startY - o.y));
}
