/*
 * Joins disk path and partition number; an empty disk gives the bare number.
 */
#include "engine/tables/partition_node.h"

QString partition_node(const QString &disk, int number)
{
    const bool digitLast = !disk.isEmpty() && disk.back().isDigit();
    return disk + (digitLast ? QStringLiteral("p") : QString()) + QString::number(number);
}
